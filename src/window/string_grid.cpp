/*
 * Puts a string grid with fixed header cells on top of a Qt table view. The model stores the text
 * of the fixed and data cells alike in grid coordinates, while Qt sees the data cells only, so
 * indexes shift by the fixed rows and columns whenever they cross between the two. Writes go
 * through the widget to the model, which signals the change, and the widget then widens the column
 * if the text needs it. Copying turns the view's selection back into grid coordinates and hands
 * the range to RangeText.
 */
#include "window/string_grid.h"

#include <QHash>
#include <QPair>
#include <iterator>

#include "window/main_window_logic.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QAbstractTableModel>
#include <QEvent>
#include <QHeaderView>
#include <QPainter>
#include <QStyleOptionHeader>

#include <algorithm>

// Holds every cell, fixed ones included; the view shows row 0 as its horizontal header,
// column 0 as its vertical header and cell (0, 0) on its corner.
class StringGridModel : public QAbstractTableModel {
 public:
  explicit StringGridModel(QObject* parent) : QAbstractTableModel(parent) {}

  // A table's cells have no children, so a valid parent gets 0. With one fixed row, 71 stored rows
  // are 70 for the view.
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(cells_.size()) - TStringGrid::FixedRows;
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : cols_ - TStringGrid::FixedCols;
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole) return Cell(index.column() + TStringGrid::FixedCols, index.row() + TStringGrid::FixedRows);
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    if (role == Qt::ToolTipRole) {
      // None for a cell without its own: the view's tooltip (the run on show) then shows.
      const QString tip = tips_.value({index.column() + TStringGrid::FixedCols, index.row() + TStringGrid::FixedRows});
      return tip.isEmpty() ? QVariant() : QVariant(tip);
    }
    return {};
  }

  // Fixed cells and cells outside the grid are ignored. An empty text removes the entry, so tips_
  // holds non-empty texts only. No signal is needed, because the view asks for the tip when the
  // pointer rests.
  void SetToolTip(int col, int row, const QString& text) {
    if (row < TStringGrid::FixedRows || row >= Rows() || col < TStringGrid::FixedCols || col >= cols_) return;
    if (text.isEmpty()) {
      tips_.remove({col, row});
    } else {
      tips_.insert({col, row}, text);
    }
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    if (role != Qt::DisplayRole) return {};
    return orientation == Qt::Horizontal ? Cell(section + TStringGrid::FixedCols, 0)
                                         : Cell(0, section + TStringGrid::FixedRows);
  }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
  }

  int Cols() const { return cols_; }
  int Rows() const { return static_cast<int>(cells_.size()); }

  // Takes grid coordinates, fixed cells included; outside the grid the answer is an empty string.
  QString Cell(int col, int row) const {
    if (row < 0 || row >= Rows() || col < 0 || col >= cols_) return {};
    return cells_[row][col];
  }

  // A cell outside the grid is dropped without growing it, so the row and column counts must be
  // set before the texts. Each kind of cell needs its own signal to be repainted: with one fixed
  // row and column, (3, 0) is horizontal section 2 and (3, 7) is model row 6, column 2. Cell (0,
  // 0) belongs to neither header nor data and gets no signal here; TStringGrid::SetCell repaints
  // the corner itself.
  void SetCell(int col, int row, const QString& text) {
    if (row < 0 || row >= Rows() || col < 0 || col >= cols_) return;
    cells_[row][col] = text;
    if (row < TStringGrid::FixedRows && col >= TStringGrid::FixedCols) {
      emit headerDataChanged(Qt::Horizontal, col - TStringGrid::FixedCols, col - TStringGrid::FixedCols);
    } else if (col < TStringGrid::FixedCols && row >= TStringGrid::FixedRows) {
      emit headerDataChanged(Qt::Vertical, row - TStringGrid::FixedRows, row - TStringGrid::FixedRows);
    } else if (row >= TStringGrid::FixedRows && col >= TStringGrid::FixedCols) {
      const QModelIndex at = index(row - TStringGrid::FixedRows, col - TStringGrid::FixedCols);
      emit dataChanged(at, at, {Qt::DisplayRole});
    }
  }

  void SetRows(int rows) {
    const int old = Rows();
    if (rows > old) {
      // The range is in the view's rows, both ends included: from 5 to 71 rows with one fixed row
      // it is 4 to 69. The call has to come before cells_ changes, since rowCount reads its size.
      // Texts already present stay.
      beginInsertRows({}, old - TStringGrid::FixedRows, rows - TStringGrid::FixedRows - 1);
      cells_.resize(rows, QVector<QString>(cols_));
      endInsertRows();
    } else if (rows < old) {
      beginRemoveRows({}, rows - TStringGrid::FixedRows, old - TStringGrid::FixedRows - 1);
      cells_.resize(rows);
      // Tips of removed rows go too; otherwise they would reappear on new rows when the grid grows
      // again.
      for (auto it = tips_.begin(); it != tips_.end();) it = it.key().second >= rows ? tips_.erase(it) : std::next(it);
      endRemoveRows();
    }
  }

  void SetCols(int cols) {
    if (cols == cols_) return;
    // A reset makes the view read everything anew and drops the selection; the texts in the
    // remaining columns are kept.
    beginResetModel();
    cols_ = cols;
    for (auto& row : cells_) row.resize(cols_);
    endResetModel();
  }

 private:
  int cols_ = 5;
  // Indexed by row, then column. Its size is the row count, and each row must be cols_ long, so
  // the 5 here has to match the initial cols_.
  QVector<QVector<QString>> cells_ = QVector<QVector<QString>>(5, QVector<QString>(5));
  QHash<QPair<int, int>, QString> tips_;  // (col, row): a cell's own tooltip
};

TStringGrid::TStringGrid(QWidget* parent) : QTableView(parent), model_(new StringGridModel(this)) {
  setModel(model_);
  setEditTriggers(NoEditTriggers);
  setSelectionMode(ContiguousSelection);
  setSelectionBehavior(SelectItems);
  setShowGrid(true);
  setWordWrap(false);
  setTextElideMode(Qt::ElideNone);
  setCornerButtonEnabled(false);
  setHorizontalScrollMode(ScrollPerPixel);

  for (QHeaderView* header : {horizontalHeader(), verticalHeader()}) {
    // The style's own minimum could otherwise override a smaller default size.
    header->setMinimumSectionSize(1);
    // Fixed stops the user from dragging sections; FitColumn can still resize them from code.
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setTextElideMode(Qt::ElideNone);
  }
  horizontalHeader()->setDefaultSectionSize(DefaultColWidth);
  horizontalHeader()->setFixedHeight(DefaultRowHeight);
  verticalHeader()->setDefaultSectionSize(DefaultRowHeight);
  verticalHeader()->setFixedWidth(DefaultColWidth);

  // Copy and Select All in the context menu; the window adds its own actions after them.
  setContextMenuPolicy(Qt::ActionsContextMenu);
  // The part after the tab is only shown in the menu and registers no shortcut. The keys arrive
  // through keyPressEvent: Copy is handled there, Select All by the base class.
  auto* copy = new QAction(tr("Copy\tCtrl+C"), this);
  connect(copy, &QAction::triggered, this, &TStringGrid::CopySelection);
  auto* all = new QAction(tr("Select All\tCtrl+A"), this);
  connect(all, &QAction::triggered, this, &QTableView::selectAll);
  addActions({copy, all});

  // The fixed cell (0, 0) is drawn on the corner button, like the other header cells.
  corner_ = findChild<QAbstractButton*>();
  if (corner_ != nullptr) corner_->installEventFilter(this);
}

int TStringGrid::ColCount() const { return model_->Cols(); }
// At least one data column stays, whatever count is asked for; SetRowCount does the same for rows.
void TStringGrid::SetColCount(int count) { model_->SetCols(std::max(count, FixedCols + 1)); }
int TStringGrid::RowCount() const { return model_->Rows(); }
void TStringGrid::SetRowCount(int count) { model_->SetRows(std::max(count, FixedRows + 1)); }
void TStringGrid::SetCellToolTip(int col, int row, const QString& text) { model_->SetToolTip(col, row, text); }

QString TStringGrid::Cell(int col, int row) const { return model_->Cell(col, row); }

void TStringGrid::SetCell(int col, int row, const QString& text) {
  model_->SetCell(col, row, text);
  if (col == 0 && row == 0 && corner_ != nullptr) corner_->update();
  FitColumn(col, text);
}

// Columns only grow: a shorter text later leaves the width as it is. Header texts count as well,
// as SetCell passes them here too. A text 60 pixels wide with a margin of 3 needs 66.
void TStringGrid::FitColumn(int col, const QString& text) {
  if (col < FixedCols || col >= ColCount()) return;
  const int section = col - FixedCols;
  // The delegate's margin on either side of a cell's text.
  const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
  const int needed = fontMetrics().horizontalAdvance(text) + 2 * margin;
  if (needed > horizontalHeader()->sectionSize(section)) horizontalHeader()->resizeSection(section, needed);
}

bool TStringGrid::eventFilter(QObject* watched, QEvent* event) {
  // Other events must reach the base class, which filters events of its own child widgets.
  if (watched != corner_ || event->type() != QEvent::Paint) return QTableView::eventFilter(watched, event);
  QPainter painter(corner_);
  QStyleOptionHeader option;
  option.initFrom(corner_);
  option.rect = corner_->rect();
  // A fixed cell, not a disabled button.
  option.state |= QStyle::State_Enabled;
  option.palette.setCurrentColorGroup(QPalette::Active);
  option.position = QStyleOptionHeader::OnlyOneSection;
  option.textAlignment = Qt::AlignLeft | Qt::AlignVCenter;
  option.text = Cell(0, 0);
  style()->drawControl(QStyle::CE_Header, &option, &painter, corner_);
  // True ends the event here, so the button does not paint itself over the cell.
  return true;
}

QString TStringGrid::SelectionText() const {
  const QModelIndexList selected = selectionModel() != nullptr ? selectionModel()->selectedIndexes() : QModelIndexList();
  if (selected.isEmpty()) return {};
  // Starting values lie beyond the opposite edges, so the first index replaces all four. As the
  // selection mode is contiguous, the bounds describe exactly the selected rectangle.
  int top = RowCount(), left = ColCount(), bottom = -1, right = -1;
  for (const QModelIndex& index : selected) {
    top = std::min(top, index.row() + FixedRows);
    bottom = std::max(bottom, index.row() + FixedRows);
    left = std::min(left, index.column() + FixedCols);
    right = std::max(right, index.column() + FixedCols);
  }
  // One rule for both windows' Copy.
  return QString::fromStdString(RangeText([this](int col, int row) { return Cell(col, row).toStdString(); }, left,
                                          top, right, bottom));
}

void TStringGrid::CopySelection() const {
  const QString text = SelectionText();
  // With nothing selected the clipboard keeps what it had.
  if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void TStringGrid::keyPressEvent(QKeyEvent* event) {
  // The whole range, not only the current cell as the view would copy it.
  if (event->matches(QKeySequence::Copy)) {
    CopySelection();
    event->accept();
    return;
  }
  QTableView::keyPressEvent(event);
}
