/*
 * Draws a scrolling grid of texts in a window of its own class and handles its mouse, wheel and
 * keys. Create makes the window and ties the object to it; from then on WindowProc hands messages
 * to OnMessage, which calls the scrolling, selecting and painting methods. The sizes of cells_ and
 * widths_ are the row and column counts, and each row must hold as many cells as there are widths.
 * Changes only invalidate the window, and WM_PAINT draws the result. Painting and hit testing walk
 * the columns alike, the fixed one first and then from leftCol_ on.
 */
#include "window/win32_string_grid.h"
#include "window/win32_text.h"

#include <windowsx.h>

#include <algorithm>

namespace {

constexpr wchar_t kClassName[] = L"TStringGrid";
constexpr int kTextMargin = 2;

void RegisterOnce() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // The first two styles repaint the whole client area on a resize, which is why WM_SIZE has no
    // need to invalidate.
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    // Until Create attaches the object, the window behaves as a plain one.
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
}

}  // namespace

// Column widths are scaled from what they are, so a column widened for its text keeps its
// proportion: 80 at 96 dots per inch becomes 120 at 144. The font is used but never deleted here,
// so it must outlive its use by the grid.
void TWinStringGrid::SetDpi(int dpi, int before, HFONT font) {
  if (dpi <= 0 || before <= 0) return;
  for (int& w : widths_) w = MulDiv(w, dpi, before);
  dpi_ = dpi;
  rowHeight_ = Px(DefaultRowHeight);
  font_ = font;
  UpdateScrollBars();
  Invalidate();
}

TWinStringGrid::TWinStringGrid(HFONT font, int dpi)
    : font_(font),
      dpi_(dpi),
      rowHeight_(MulDiv(DefaultRowHeight, dpi, 96)),
      cells_(5, std::vector<std::wstring>(5)),
      widths_(5, MulDiv(DefaultColWidth, dpi, 96)) {}

TWinStringGrid* TWinStringGrid::Create(HWND parent, int id, const RECT& bounds, HFONT font, int dpi) {
  RegisterOnce();
  auto* grid = new TWinStringGrid(font, dpi);
  grid->hwnd_ = CreateWindowExW(WS_EX_CLIENTEDGE, kClassName, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_HSCROLL | WS_VSCROLL,
                                bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, parent,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  if (grid->hwnd_ == nullptr) {
    delete grid;
    return nullptr;
  }
  // From here on the window's messages reach the object; it is deleted with the window.
  SetWindowLongPtrW(grid->hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(grid));
  SetWindowLongPtrW(grid->hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TWinStringGrid::WindowProc));
  // The WM_SIZE sent during creation went to DefWindowProcW, so the bars are set for the first
  // time here.
  grid->UpdateScrollBars();
  return grid;
}

void TWinStringGrid::SetColCount(int count) {
  count = std::max(count, FixedCols + 1);
  widths_.resize(static_cast<std::size_t>(count), Px(DefaultColWidth));
  for (auto& row : cells_) row.resize(static_cast<std::size_t>(count));
  anchorCol_ = currentCol_ = std::min(currentCol_, count - 1);
  leftCol_ = std::min(leftCol_, count - 1);
  UpdateScrollBars();
  Invalidate();
}

void TWinStringGrid::SetRowCount(int count) {
  count = std::max(count, FixedRows + 1);
  cells_.resize(static_cast<std::size_t>(count), std::vector<std::wstring>(widths_.size()));
  anchorRow_ = std::min(anchorRow_, count - 1);
  currentRow_ = std::min(currentRow_, count - 1);
  // Left at 4 in a grid cut from 5 rows to 3, topRow_ would lie past the end and only the header
  // would be drawn; it becomes 2.
  topRow_ = std::min(topRow_, count - 1);
  UpdateScrollBars();
  Invalidate();
}

std::string TWinStringGrid::Cell(int col, int row) const {
  if (row < 0 || row >= RowCount() || col < 0 || col >= ColCount()) return {};
  return Narrow(cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)]);
}

// The text is measured in the font Paint uses, with a margin on both sides: at 96 dots per inch 77
// pixels need 81, so a column of 80 grows to 81. A shorter text later does not narrow the column.
void TWinStringGrid::SetCell(int col, int row, const std::string& text) {
  if (row < 0 || row >= RowCount() || col < 0 || col >= ColCount()) return;
  std::wstring& cell = cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)];
  cell = Wide(text);
  // Widen rather than hide a digit.
  HDC dc = GetDC(hwnd_);
  HGDIOBJ previous = SelectObject(dc, font_);
  SIZE extent{};
  GetTextExtentPoint32W(dc, cell.c_str(), static_cast<int>(cell.size()), &extent);
  SelectObject(dc, previous);
  ReleaseDC(hwnd_, dc);
  int& width = widths_[static_cast<std::size_t>(col)];
  if (extent.cx + 2 * Px(kTextMargin) > width) {
    width = extent.cx + 2 * Px(kTextMargin);
    UpdateScrollBars();
  }
  Invalidate();
}

void TWinStringGrid::Selection(int* left, int* top, int* right, int* bottom) const {
  *left = std::min(anchorCol_, currentCol_);
  *right = std::max(anchorCol_, currentCol_);
  *top = std::min(anchorRow_, currentRow_);
  *bottom = std::max(anchorRow_, currentRow_);
}

// The corners are set directly, since Select would scroll the last cell into view.
void TWinStringGrid::SelectAll() {
  anchorCol_ = FixedCols;
  anchorRow_ = FixedRows;
  currentCol_ = ColCount() - 1;
  currentRow_ = RowCount() - 1;
  Invalidate();
}

// Each row takes one pixel more than its height, for its line. With rows of 16 and a client height
// of 200 that is (200 - 17) / 17, so 10 whole rows. At least 1 is returned, so that paging moves
// even in a tiny window.
int TWinStringGrid::VisibleBodyRows() const {
  RECT client;
  GetClientRect(hwnd_, &client);
  return std::max(1, (static_cast<int>(client.bottom) - FixedRows * (rowHeight_ + 1)) / (rowHeight_ + 1));
}

// Columns differ in width, so the count holds only for the present leftCol_. With widths of 80 and
// a client width of 300, the body columns end at 161, 242 and 323, so 2 fit.
int TWinStringGrid::VisibleBodyCols() const {
  RECT client;
  GetClientRect(hwnd_, &client);
  int x = 0;
  for (int c = 0; c < FixedCols; ++c) x += widths_[static_cast<std::size_t>(c)] + 1;
  int count = 0;
  for (int c = leftCol_; c < ColCount() && x + widths_[static_cast<std::size_t>(c)] <= client.right; ++c, ++count) {
    x += widths_[static_cast<std::size_t>(c)] + 1;
  }
  return std::max(1, count);
}

void TWinStringGrid::UpdateScrollBars() {
  if (hwnd_ == nullptr) return;
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  // Without SIF_DISABLENOSCROLL a bar that has nothing to scroll is hidden, not greyed.
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  // Positions count body rows and columns; the fixed ones never scroll.
  info.nMin = 0;
  info.nMax = RowCount() - FixedRows - 1;
  info.nPage = static_cast<UINT>(VisibleBodyRows());
  info.nPos = topRow_ - FixedRows;
  SetScrollInfo(hwnd_, SB_VERT, &info, TRUE);
  info.nMax = ColCount() - FixedCols - 1;
  int bodyWidth = 0;
  for (int c = FixedCols; c < ColCount(); ++c) bodyWidth += widths_[static_cast<std::size_t>(c)];
  RECT client;
  // Read after the vertical bar is set, as showing or hiding that bar changes the client width.
  GetClientRect(hwnd_, &client);
  int fixedWidth = 0;
  for (int c = 0; c < FixedCols; ++c) fixedWidth += widths_[static_cast<std::size_t>(c)] + 1;
  // VisibleBodyCols counts from leftCol_, so a scrolled grid would report too few columns after
  // the window grew wide enough for all. When all fit, the page is the full count and the bar
  // goes.
  info.nPage = bodyWidth + (ColCount() - FixedCols) <= client.right - fixedWidth
                   ? static_cast<UINT>(ColCount() - FixedCols)
                   : static_cast<UINT>(VisibleBodyCols());
  info.nPos = leftCol_ - FixedCols;
  SetScrollInfo(hwnd_, SB_HORZ, &info, TRUE);
}

void TWinStringGrid::Scroll(int bar, int code) {
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_ALL;
  GetScrollInfo(hwnd_, bar, &info);
  int pos = info.nPos;
  switch (code) {
    case SB_LINEUP: --pos; break;
    case SB_LINEDOWN: ++pos; break;
    case SB_PAGEUP: pos -= static_cast<int>(info.nPage); break;
    case SB_PAGEDOWN: pos += static_cast<int>(info.nPage); break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: pos = info.nTrackPos; break;
    case SB_TOP: pos = info.nMin; break;
    case SB_BOTTOM: pos = info.nMax; break;
    default: return;
  }
  // The last position still fills a page: nMax 99 with a page of 10 stops at 90.
  const int last = std::max(0, info.nMax - static_cast<int>(info.nPage) + 1);
  pos = std::clamp(pos, 0, last);
  if (bar == SB_VERT) {
    topRow_ = FixedRows + pos;
  } else {
    leftCol_ = FixedCols + pos;
  }
  UpdateScrollBars();
  Invalidate();
}

LRESULT TWinStringGrid::CellCentre(int col, int row) {
  if (col < 0 || col >= ColCount() || row < 0 || row >= RowCount()) return -1;
  // Scrolled as little as brings the row into view, as a selection scrolls.
  if (row >= FixedRows && (row < topRow_ || row >= topRow_ + VisibleBodyRows())) {
    topRow_ = row < topRow_ ? row : row - VisibleBodyRows() + 1;
    UpdateScrollBars();
    Invalidate();
  }
  int left = 0;
  // The step after the fixed column jumps to leftCol_. For column 5 with leftCol_ 4 only columns 0
  // and 4 are added: at 80 wide, left is 162.
  for (int c = 0; c < col; c = (c + 1 == FixedCols ? leftCol_ : c + 1)) left += widths_[static_cast<std::size_t>(c)] + 1;
  const int top = (row < FixedRows ? row : FixedRows + row - topRow_) * (rowHeight_ + 1);
  return MAKELRESULT(left + widths_[static_cast<std::size_t>(col)] / 2, top + rowHeight_ / 2);
}

// The line after a cell counts as part of it. With rows of 16 and topRow_ 5, y 40 gives index 2
// and so row 6. col and row are written even when the result is false, so callers must test it
// first.
bool TWinStringGrid::CellAt(int x, int y, int* col, int* row) const {
  const int rowIndex = y / (rowHeight_ + 1);
  *row = rowIndex < FixedRows ? rowIndex : topRow_ + rowIndex - FixedRows;
  int left = 0;
  *col = -1;
  for (int c = 0; c < ColCount(); c = (c + 1 == FixedCols ? leftCol_ : c + 1)) {
    const int right = left + widths_[static_cast<std::size_t>(c)] + 1;
    if (x >= left && x < right) {
      *col = c;
      break;
    }
    left = right;
  }
  return *col >= 0 && *row >= 0 && *row < RowCount();
}

void TWinStringGrid::Select(int col, int row, bool extend) {
  // Only body cells are selected; a range spans from the anchor to the current cell.
  col = std::clamp(col, FixedCols, ColCount() - 1);
  // Callers pass positions past the edges and rely on this: Page Up from row 3 with 10 rows in
  // view asks for -7 and lands on row 1. A click on the header row selects in the first body row.
  row = std::clamp(row, FixedRows, RowCount() - 1);
  currentCol_ = col;
  currentRow_ = row;
  if (!extend) {
    anchorCol_ = col;
    anchorRow_ = row;
  }
  // Keep the current cell in view.
  if (row < topRow_) topRow_ = row;
  if (row >= topRow_ + VisibleBodyRows()) topRow_ = row - VisibleBodyRows() + 1;
  // To the right, leftCol_ moves one column at a time, because widths differ and the visible count
  // changes with each step; it stops at col at the latest.
  if (col < leftCol_) leftCol_ = col;
  while (col >= leftCol_ + VisibleBodyCols() && leftCol_ < col) ++leftCol_;
  UpdateScrollBars();
  Invalidate();
}

void TWinStringGrid::Invalidate() const {
  if (hwnd_ != nullptr) InvalidateRect(hwnd_, nullptr, TRUE);
}

void TWinStringGrid::Paint(HDC dc) const {
  RECT client;
  GetClientRect(hwnd_, &client);
  FillRect(dc, &client, GetSysColorBrush(COLOR_WINDOW));
  HGDIOBJ previousFont = SelectObject(dc, font_);
  HPEN line = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
  HGDIOBJ previousPen = SelectObject(dc, line);
  SetBkMode(dc, TRANSPARENT);
  const int selLeft = std::min(anchorCol_, currentCol_), selRight = std::max(anchorCol_, currentCol_);
  const int selTop = std::min(anchorRow_, currentRow_), selBottom = std::max(anchorRow_, currentRow_);

  int y = 0;
  for (int r = 0; r < RowCount() && y < client.bottom; r = (r + 1 == FixedRows ? topRow_ : r + 1)) {
    int x = 0;
    for (int c = 0; c < ColCount() && x < client.right; c = (c + 1 == FixedCols ? leftCol_ : c + 1)) {
      const int width = widths_[static_cast<std::size_t>(c)];
      RECT cell{x, y, x + width, y + rowHeight_};
      const bool fixed = r < FixedRows || c < FixedCols;
      const bool selected = !fixed && c >= selLeft && c <= selRight && r >= selTop && r <= selBottom;
      if (fixed || selected) FillRect(dc, &cell, GetSysColorBrush(fixed ? COLOR_BTNFACE : COLOR_HIGHLIGHT));
      SetTextColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
      RECT text{cell.left + Px(kTextMargin), cell.top, cell.right - Px(kTextMargin), cell.bottom};
      const std::wstring& value = cells_[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
      DrawTextW(dc, value.c_str(), static_cast<int>(value.size()), &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
      // The lines between cells, right and below.
      MoveToEx(dc, cell.right, cell.top, nullptr);
      // LineTo leaves out its end point, so one more pixel is needed to reach the corner.
      LineTo(dc, cell.right, cell.bottom + 1);
      MoveToEx(dc, cell.left, cell.bottom, nullptr);
      LineTo(dc, cell.right + 1, cell.bottom);
      x += width + 1;
    }
    y += rowHeight_ + 1;
  }
  // A pen cannot be deleted while a device context holds it, so the old one goes back first.
  SelectObject(dc, previousPen);
  DeleteObject(line);
  SelectObject(dc, previousFont);
}

LRESULT CALLBACK TWinStringGrid::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* grid = reinterpret_cast<TWinStringGrid*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (grid == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  // The last message a window receives. The pointer is cleared before the delete, and the handle
  // comes from the parameter because the members are gone.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    delete grid;
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  return grid->OnMessage(message, wParam, lParam);
}

LRESULT TWinStringGrid::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      // Drawn into a bitmap first and copied whole, so that resizing does not flicker.
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd_, &ps);
      RECT client;
      GetClientRect(hwnd_, &client);
      HDC memory = CreateCompatibleDC(dc);
      // Made from dc, not from memory: a new memory context holds a monochrome bitmap, and one
      // compatible with it would lose the colours. A client area of zero width or height still
      // gets a bitmap of 1 by 1.
      HBITMAP bitmap = CreateCompatibleBitmap(dc, std::max<LONG>(client.right, 1), std::max<LONG>(client.bottom, 1));
      HGDIOBJ previous = SelectObject(memory, bitmap);
      Paint(memory);
      BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
      SelectObject(memory, previous);
      DeleteObject(bitmap);
      DeleteDC(memory);
      EndPaint(hwnd_, &ps);
      return 0;
    }
    case WM_ERASEBKGND: return 1;  // painted whole in WM_PAINT
    case WM_SIZE: UpdateScrollBars(); return 0;
    case WM_VSCROLL: Scroll(SB_VERT, LOWORD(wParam)); return 0;
    case WM_HSCROLL: Scroll(SB_HORZ, LOWORD(wParam)); return 0;
    case WM_MOUSEWHEEL: {
      // A precise wheel or touchpad sends small steps: they add up to a notch
      // (WHEEL_DELTA) before the grid moves by the lines the user set for one.
      UINT lines = 3;
      SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0);
      wheel_ += GET_WHEEL_DELTA_WPARAM(wParam);
      // Steps of 50 add up to 150 after three: one notch is taken and 30 stays for the next step.
      // A positive sum scrolls up.
      while (wheel_ >= WHEEL_DELTA || wheel_ <= -WHEEL_DELTA) {
        const bool up = wheel_ > 0;
        wheel_ += up ? -WHEEL_DELTA : WHEEL_DELTA;
        // WHEEL_PAGESCROLL is the largest UINT, so it is excluded here and handled as one page
        // below. With 0 lines the wheel does nothing.
        for (UINT k = 0; k < lines && lines != WHEEL_PAGESCROLL; ++k) Scroll(SB_VERT, up ? SB_LINEUP : SB_LINEDOWN);
        if (lines == WHEEL_PAGESCROLL) Scroll(SB_VERT, up ? SB_PAGEUP : SB_PAGEDOWN);
      }
      return 0;
    }
    case WM_CAPTURECHANGED:
      // The drag ended elsewhere (a message box, Alt+Tab): stop extending the selection.
      dragging_ = false;
      return 0;
    case WM_CONTEXTMENU:
      // The window that owns the grid has the menu.
      return SendMessageW(GetParent(hwnd_), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd_), lParam);
    case WM_LBUTTONDOWN: {
      SetFocus(hwnd_);
      int col = 0, row = 0;
      if (CellAt(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), &col, &row)) {
        Select(col, row, (wParam & MK_SHIFT) != 0);
        dragging_ = true;
        // With capture, moves and the button's release still arrive when the pointer has left the
        // window.
        SetCapture(hwnd_);
      }
      return 0;
    }
    case WM_MOUSEMOVE: {
      int col = 0, row = 0;
      // During a capture coordinates can be negative; GET_X_LPARAM keeps the sign, where LOWORD
      // would turn -5 into 65531.
      const bool inCell = CellAt(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), &col, &row);
      if (dragging_ && inCell) Select(col, row, true);
      // CellAt can fail with one of the two still valid; setting both gives the parent a single
      // value for no cell.
      if (!inCell) col = row = -1;
      if (col != hoverCol_ || row != hoverRow_) {
        hoverCol_ = col;
        hoverRow_ = row;
        SendMessageW(GetParent(hwnd_), GM_HOVERCELL, static_cast<WPARAM>(col), static_cast<LPARAM>(row));
      }
      return 0;
    }
    case WM_LBUTTONUP:
      dragging_ = false;
      ReleaseCapture();
      return 0;
    // In a dialog the arrow keys would otherwise move the focus to another control.
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
    case WM_KEYDOWN: {
      const bool extend = GetKeyState(VK_SHIFT) < 0;
      switch (wParam) {
        case VK_UP: Select(currentCol_, currentRow_ - 1, extend); return 0;
        case VK_DOWN: Select(currentCol_, currentRow_ + 1, extend); return 0;
        case VK_LEFT: Select(currentCol_ - 1, currentRow_, extend); return 0;
        case VK_RIGHT: Select(currentCol_ + 1, currentRow_, extend); return 0;
        case VK_PRIOR: Select(currentCol_, currentRow_ - VisibleBodyRows(), extend); return 0;
        case VK_NEXT: Select(currentCol_, currentRow_ + VisibleBodyRows(), extend); return 0;
        case VK_HOME: Select(currentCol_, FixedRows, extend); return 0;
        case VK_END: Select(currentCol_, RowCount() - 1, extend); return 0;
        default: break;
      }
      break;
    }
    case GM_GETROWCOUNT: return RowCount();
    case GM_CELLCENTRE: return CellCentre(static_cast<int>(wParam), static_cast<int>(lParam));
    default: break;
  }
  return DefWindowProcW(hwnd_, message, wParam, lParam);
}
