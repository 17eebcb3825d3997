// A grid of texts addressed as the cell at column c, row r, with one fixed header row
// and one fixed left column that stay in view while the body scrolls.
#pragma once

#include <QTableView>
#include <QVector>

class QAbstractButton;
class StringGridModel;

class TStringGrid : public QTableView {
  Q_OBJECT

 public:
  static constexpr int FixedRows = 1;
  static constexpr int FixedCols = 1;
  static constexpr int DefaultColWidth = 80;
  static constexpr int DefaultRowHeight = 16;

  explicit TStringGrid(QWidget* parent = nullptr);

  int ColCount() const;
  void SetColCount(int count);  // at least FixedCols + 1
  int RowCount() const;
  // Rows past the new count are dropped; new rows are empty. At least FixedRows + 1.
  void SetRowCount(int count);

  QString Cell(int col, int row) const;  // empty outside the grid
  // Ignored outside the grid. A column is DefaultColWidth wide and grows to fit a text
  // that would not fit, so that no digit is ever hidden.
  void SetCell(int col, int row, const QString& text);
  // The text shown when the pointer rests on a body cell ("" for none: the grid's own
  // tooltip shows instead); dropped with its row.
  void SetCellToolTip(int col, int row, const QString& text);

  // The selected range as tab-separated rows, each cell without its padding. A range
  // that reaches the caption row or the fixed column brings it along, so that all
  // (Ctrl+A) copies as a table with its captions.
  QString SelectionText() const;
  // SelectionText to the clipboard; Ctrl+C and the context menu's Copy.
  void CopySelection() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void FitColumn(int col, const QString& text);

  StringGridModel* model_;
  QAbstractButton* corner_ = nullptr;
};
