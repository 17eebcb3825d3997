// A grid of texts drawn with GDI, addressed as the cell at column c, row r, with one
// fixed header row and one fixed left column that stay in view while the body scrolls.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class TWinStringGrid {
 public:
  static constexpr int FixedRows = 1;
  static constexpr int FixedCols = 1;
  static constexpr int DefaultColWidth = 80;
  static constexpr int DefaultRowHeight = 16;
  // Answered with the row count, for a program that drives the window from outside.
  static constexpr UINT GM_GETROWCOUNT = WM_APP + 1;
  // Answered with the centre of the cell at column wParam, row lParam in the grid's client
  // coordinates (MAKELRESULT(x, y)), scrolling it into view first; -1 outside the grid.
  static constexpr UINT GM_CELLCENTRE = WM_APP + 2;
  // Sent to the parent when the pointer moves onto another cell (wParam: column, lParam:
  // row; -1 and -1 for none), so that a tooltip can follow the cell.
  static constexpr UINT GM_HOVERCELL = WM_APP + 3;
  // Sent to the parent when the user asks for the context menu (wParam: the grid's
  // window, lParam: the screen point, or -1 from the keyboard), as WM_CONTEXTMENU is.

  // A child window of parent; the object lives as long as the window. Its widths and
  // heights are those above at 96 dots per inch, scaled to dpi.
  static TWinStringGrid* Create(HWND parent, int id, const RECT& bounds, HFONT font, int dpi = 96);

  HWND Handle() const { return hwnd_; }
  int ColCount() const { return static_cast<int>(widths_.size()); }
  void SetColCount(int count);
  int RowCount() const { return static_cast<int>(cells_.size()); }
  // Widths and heights from before's dots per inch to dpi's, in font.
  void SetDpi(int dpi, int before, HFONT font);
  // Rows past the new count are dropped; new rows are empty. At least FixedRows + 1.
  void SetRowCount(int count);
  std::string Cell(int col, int row) const;  // empty outside the grid
  // Ignored outside the grid. A column grows to fit a text that would not fit.
  void SetCell(int col, int row, const std::string& text);

  // The cell at client point (x, y); false if there is none.
  bool CellAt(int x, int y, int* col, int* row) const;

  // The selected range of body cells, corners included.
  void Selection(int* left, int* top, int* right, int* bottom) const;
  // Every body cell.
  void SelectAll();

 private:
  TWinStringGrid(HFONT font, int dpi);
  int Px(int pixelsAt96) const { return MulDiv(pixelsAt96, dpi_, 96); }
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void Paint(HDC dc) const;
  void UpdateScrollBars();
  void Scroll(int bar, int code);
  LRESULT CellCentre(int col, int row);
  void Select(int col, int row, bool extend);
  int VisibleBodyRows() const;
  int VisibleBodyCols() const;
  void Invalidate() const;

  HWND hwnd_ = nullptr;
  HFONT font_;
  int dpi_;
  int rowHeight_;  // DefaultRowHeight at the window's dots per inch
  std::vector<std::vector<std::wstring>> cells_;
  std::vector<int> widths_;
  int topRow_ = FixedRows;   // first body row in view
  int leftCol_ = FixedCols;  // first body column in view
  int anchorCol_ = FixedCols, anchorRow_ = FixedRows;  // the selected range's corners
  int currentCol_ = FixedCols, currentRow_ = FixedRows;
  bool dragging_ = false;
  int wheel_ = 0;  // wheel movement not yet turned into whole lines
  int hoverCol_ = -1, hoverRow_ = -1;  // the cell under the pointer, as last told to the parent
};
