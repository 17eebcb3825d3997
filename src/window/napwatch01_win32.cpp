// The main window on the Win32 API: the controls, captions, positions and sizes of the
// first platform's window, drawing and forwarding events to the shared handlers.
#include "measure/result_texts.h"
#include "window/main_window_logic.h"
#include "window/napwatch01_program.h"
#include "window/win32_string_grid.h"
#include "window/win32_text.h"

// After the project's headers: windows.h defines macros of the same names as the
// platform layer's constants.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <cderr.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kFormClass[] = L"TForm1";
constexpr UINT_PTR kTimer1 = 1;

// Control identifiers; a program that drives the window finds the controls by them.
enum ControlId : int {
  kGroupBox1 = 100,
  kDefaultTiming = 101,
  kHiRes = 102,
  kLabel1 = 103,
  kLoop = 104,
  kGrid = 105,
  // The grid's context menu and its shortcuts.
  kCopy = 201,
  kSelectAll = 202,
  kSaveAs = 203,
};

// WM_COPYDATA's dwData for "save the run on show to this path (UTF-16)": Save As without
// its dialog, for a program that drives the window (the tests). Only a process of the same
// user on the same desktop can send it, and such a process may write the file itself.
constexpr ULONG_PTR kSaveToPath = 0x4E57;

// The user's decimal separator; "." where the locale gives none.
std::string UserDecimalSeparator() {
  wchar_t separator[8] = L"";
  if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8) == 0) return ".";
  return Narrow(std::wstring(separator));
}

class TForm1 final : public TMainWindowView {
 public:
  bool Create(HINSTANCE instance);
  HWND Handle() const { return hwnd_; }

  // The view for the shared handlers.
  int GridRowCount() const override { return sg_1->RowCount(); }
  void SetGridRowCount(int rows) override { sg_1->SetRowCount(rows); }
  void SetGridCell(int col, int row, const std::string& text) override { sg_1->SetCell(col, row, text); }
  void SetProgressText(const std::string& text) override { SetWindowTextW(lb_Loop, Wide(text).c_str()); }
  bool StartTimer() override {
    timerActive_ = SetTimer(hwnd_, kTimer1, TMainWindowLogic::TimerIntervalMs, nullptr) != 0;
    return timerActive_;
  }
  void StopTimer() override {
    KillTimer(hwnd_, kTimer1);
    timerActive_ = false;
  }
  bool TimerActive() const override { return timerActive_; }
  void ShowError(const std::string& message) override {
    MessageBoxW(hwnd_, Wide(message).c_str(), L"Napwatch", MB_OK | MB_ICONERROR);
  }
  void SetRunDescription(const std::string& description) override;
  // The tooltip of the "Actual ms" cell of this row.
  void SetSampleDetail(int row, const std::string& text) override {
    if (row >= 0 && row < TMainWindowLogic::ResultRows) details_[static_cast<std::size_t>(row)] = Wide(text);
  }
  void FocusFirstButton() const { SetFocus(bt_DefaultTiming); }
  // Ctrl+C, Ctrl+A and Ctrl+S, as the context menu has them.
  static HACCEL Shortcuts();

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // Positions and sizes at 96 dots per inch, scaled to the monitor's: the program declares
  // itself aware of each monitor's DPI in its manifest, so Windows does not stretch it, and
  // lays the window out again when it moves to a monitor of another scale.
  HWND AddControl(const wchar_t* cls, const wchar_t* caption, DWORD style, int id, int x, int y, int w, int h);
  // The font, every control and the grid at dpi; the window to suggested (WM_DPICHANGED's)
  // where given.
  void ApplyDpi(int dpi, const RECT* suggested);
  void FitLabel1();
  int Px(int pixelsAt96) const { return MulDiv(pixelsAt96, dpi_, 96); }
  void Layout();
  void AddTip(HWND control);
  void ShowMenu(LPARAM at);
  void CopySelection();
  void SaveAs();
  bool SaveRunTo(const std::wstring& path);

  struct Placed {
    HWND control;
    int x, y, w, h;  // at 96 dots per inch
  };
  std::vector<Placed> placed_;
  HWND hwnd_ = nullptr;
  int dpi_ = 96;
  HFONT font_ = nullptr;
  HBRUSH white_ = CreateSolidBrush(RGB(255, 255, 255));
  HWND GroupBox1 = nullptr;
  TWinStringGrid* sg_1 = nullptr;
  HWND bt_DefaultTiming = nullptr;
  HWND lb_Loop = nullptr;
  HWND bt_HiRes = nullptr;
  HWND Label1 = nullptr;
  HWND lastFocus_ = nullptr;
  HWND tips_ = nullptr;  // the tooltips of the grid and the progress label
  std::wstring tipText_;
  std::wstring details_[TMainWindowLogic::ResultRows];  // per row: why its sample was late
  std::wstring shownTip_;                               // the text the grid's tooltip asked for last
  bool timerActive_ = false;
  TMainWindowLogic logic_{*this};
};

HWND TForm1::AddControl(const wchar_t* cls, const wchar_t* caption, DWORD style, int id, int x, int y, int w, int h) {
  HWND control = CreateWindowExW(0, cls, caption, WS_CHILD | WS_VISIBLE | style, Px(x), Px(y), Px(w), Px(h), hwnd_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
  placed_.push_back({control, x, y, w, h});
  return control;
}

static HFONT CreateFormFont(int dpi) {
  // The TrueType form of "MS Sans Serif", 8 points (11 pixels at 96 dots per inch): the
  // bitmap font has no sizes between its few, and blurs or jumps when scaled.
  return CreateFontW(-MulDiv(11, dpi, 96), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Microsoft Sans Serif");
}

void TForm1::FitLabel1() {
  // Sized to its text, as the first platform's label is (82 x 13 there).
  HDC dc = GetDC(Label1);
  HGDIOBJ previous = SelectObject(dc, font_);
  SIZE extent{};
  GetTextExtentPoint32W(dc, L"Testing sleep(ms)", 17, &extent);
  SelectObject(dc, previous);
  ReleaseDC(Label1, dc);
  SetWindowPos(Label1, nullptr, 0, 0, extent.cx, extent.cy, SWP_NOMOVE | SWP_NOZORDER);  // already in pixels
}

void TForm1::ApplyDpi(int dpi, const RECT* suggested) {
  if (dpi <= 0 || (dpi == dpi_ && suggested == nullptr)) return;
  const int before = dpi_;
  dpi_ = dpi;
  HFONT old = font_;
  font_ = CreateFormFont(dpi_);
  for (const Placed& p : placed_) {
    SetWindowPos(p.control, nullptr, Px(p.x), Px(p.y), Px(p.w), Px(p.h), SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(p.control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
  }
  FitLabel1();
  if (sg_1 != nullptr) sg_1->SetDpi(dpi_, before, font_);
  if (tips_ != nullptr) SendMessageW(tips_, TTM_SETMAXTIPWIDTH, 0, Px(400));
  if (suggested != nullptr) {
    SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  Layout();
  if (old != nullptr) DeleteObject(old);
  InvalidateRect(hwnd_, nullptr, TRUE);
}

bool TForm1::Create(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &TForm1::WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));  // the program's own, from its resources
  if (wc.hIcon == nullptr) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kFormClass;
  if (RegisterClassExW(&wc) == 0) return false;

  {
    HDC screen = GetDC(nullptr);
    dpi_ = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    if (dpi_ <= 0) dpi_ = 96;
  }
  font_ = CreateFormFont(dpi_);
  // A client area of 510 x 369, as a 518 x 396 window with the first platform's frame has,
  // at 107, 99: the outer size follows from this system's frame.
  constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
  RECT outer{0, 0, Px(510), Px(369)};
  AdjustWindowRectEx(&outer, kStyle, FALSE, 0);
  hwnd_ = CreateWindowExW(0, kFormClass, L"Napwatch", kStyle, Px(107), Px(99), outer.right - outer.left,
                          outer.bottom - outer.top, nullptr, nullptr, instance, this);
  if (hwnd_ == nullptr) return false;

  GroupBox1 = AddControl(L"BUTTON", L"", BS_GROUPBOX, kGroupBox1, 0, 0, 510, 65);
  bt_DefaultTiming = AddControl(L"BUTTON", L"DefaultTiming", BS_PUSHBUTTON | WS_TABSTOP, kDefaultTiming, 16, 24, 89, 25);
  bt_HiRes = AddControl(L"BUTTON", L"Hi Res Timing", BS_PUSHBUTTON | WS_TABSTOP, kHiRes, 112, 24, 89, 25);
  Label1 = AddControl(L"STATIC", L"Testing sleep(ms)", SS_LEFT | SS_NOPREFIX, kLabel1, 216, 32, 82, 13);
  FitLabel1();
  // SS_NOTIFY: a static control is otherwise transparent to the mouse, and to its tooltip.
  lb_Loop = AddControl(L"STATIC", L"0", SS_LEFT | SS_NOPREFIX | SS_NOTIFY, kLoop, 304, 32, 41, 17);

  RECT client;
  GetClientRect(hwnd_, &client);
  sg_1 = TWinStringGrid::Create(hwnd_, kGrid, RECT{0, Px(65), client.right, client.bottom}, font_, dpi_);
  if (sg_1 == nullptr) return false;
  sg_1->SetColCount(ResultColumnCount);

  tips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, instance, nullptr);
  if (tips_ != nullptr) {
    SendMessageW(tips_, TTM_SETMAXTIPWIDTH, 0, Px(400));  // 400 pixels at 96 dpi
    AddTip(sg_1->Handle());
    AddTip(lb_Loop);
  }

  SetDecimalSeparator(UserDecimalSeparator());
  logic_.FormCreate();
  return true;
}

void TForm1::AddTip(HWND control) {
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = hwnd_;
  tool.uId = reinterpret_cast<UINT_PTR>(control);
  // The grid's text depends on the cell under the pointer: asked for when it shows.
  tool.lpszText = control == sg_1->Handle() ? LPSTR_TEXTCALLBACKW : const_cast<wchar_t*>(L"");
  SendMessageW(tips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

void TForm1::SetRunDescription(const std::string& description) {
  if (tips_ == nullptr) return;
  tipText_ = Wide(description);
  for (HWND control : {lb_Loop}) {
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = hwnd_;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = tipText_.data();
    SendMessageW(tips_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  // An empty text shows no tip: before the first run there is nothing to describe.
  SendMessageW(tips_, TTM_ACTIVATE, tipText_.empty() ? FALSE : TRUE, 0);
}

void TForm1::Layout() {
  // The group box keeps its height along the top; the grid fills the rest.
  RECT client;
  GetClientRect(hwnd_, &client);
  const int top = Px(65);
  if (GroupBox1 != nullptr) SetWindowPos(GroupBox1, nullptr, 0, 0, client.right, top, SWP_NOZORDER);
  if (sg_1 != nullptr) {
    SetWindowPos(sg_1->Handle(), nullptr, 0, top, client.right, client.bottom > top ? client.bottom - top : 0, SWP_NOZORDER);
  }
}

HACCEL TForm1::Shortcuts() {
  ACCEL keys[] = {{FVIRTKEY | FCONTROL, 'C', kCopy}, {FVIRTKEY | FCONTROL, 'A', kSelectAll},
                  {FVIRTKEY | FCONTROL, 'S', kSaveAs}};
  return CreateAcceleratorTableW(keys, 3);
}

void TForm1::ShowMenu(LPARAM at) {
  POINT point{static_cast<short>(LOWORD(at)), static_cast<short>(HIWORD(at))};
  if (at == -1) {  // from the keyboard (Shift+F10, the menu key): at the grid's corner
    point = POINT{0, 0};
    ClientToScreen(sg_1->Handle(), &point);
  }
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, kCopy, L"&Copy\tCtrl+C");
  AppendMenuW(menu, MF_STRING, kSelectAll, L"Select &All\tCtrl+A");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | (logic_.RunOnShow() ? 0 : MF_GRAYED), kSaveAs, L"&Save As...\tCtrl+S");
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, point.x, point.y, 0, hwnd_, nullptr);
  DestroyMenu(menu);
}

void TForm1::CopySelection() {
  int left = 0, top = 0, right = 0, bottom = 0;
  sg_1->Selection(&left, &top, &right, &bottom);
  const std::string text =
      RangeText([this](int col, int row) { return sg_1->Cell(col, row); }, left, top, right, bottom);
  // The clipboard's text ends its lines in CR LF.
  std::wstring wide;
  for (const wchar_t c : Wide(text)) {
    if (c == L'\n') wide += L'\r';
    wide += c;
  }
  if (!OpenClipboard(hwnd_)) return;
  EmptyClipboard();
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
  if (memory != nullptr) {
    auto* target = static_cast<wchar_t*>(GlobalLock(memory));
    if (target == nullptr) {
      GlobalFree(memory);
    } else {
      std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, target);
      GlobalUnlock(memory);
      if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) GlobalFree(memory);
    }
  }
  CloseClipboard();
}

bool TForm1::SaveRunTo(const std::wstring& path) {
  const bool json = path.size() >= 5 && lstrcmpiW(path.c_str() + path.size() - 5, L".json") == 0;
  return logic_.SaveRunOnShow(Narrow(path), json ? report::Format::Json : report::Format::Csv).empty();
}

void TForm1::SaveAs() {
  if (!logic_.RunOnShow()) {
    MessageBoxW(hwnd_, L"There is no finished run to save yet.", L"Napwatch", MB_OK | MB_ICONINFORMATION);
    return;
  }
  // Room for the longest path Windows has (32,767 characters), not MAX_PATH's 260.
  std::vector<wchar_t> file(32'768, L'\0');
  lstrcpynW(file.data(), logic_.RunOnShow()->hiRes ? L"napwatch-hires.csv" : L"napwatch-default.csv",
            static_cast<int>(file.size()));
  static const wchar_t kFilter[] =
      L"CSV, as napwatch-cli writes it (*.csv)\0*.csv\0JSON, as napwatch-cli writes it (*.json)\0*.json\0";
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = hwnd_;
  dialog.lpstrFilter = kFilter;
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.lpstrTitle = L"Save As";
  // A name typed without an ending takes the chosen filter's, added by the dialog itself
  // before it checks the name: so "run" over an existing run.csv is asked about too.
  dialog.lpstrDefExt = L"csv";
  dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetSaveFileNameW(&dialog)) {
    // 0 is a cancel; anything else is the dialog's own failure, said, not swallowed.
    const DWORD error = CommDlgExtendedError();
    if (error != 0) {
      MessageBoxW(hwnd_, (L"The Save As dialog failed (CommDlgExtendedError " + std::to_wstring(error) +
                          (error == FNERR_BUFFERTOOSMALL ? L": the name is too long)" : L")") + L"; nothing was saved.")
                             .c_str(),
                  L"Napwatch", MB_OK | MB_ICONERROR);
    }
    return;
  }
  const std::wstring path = file.data();
  SaveRunTo(path);
}

LRESULT CALLBACK TForm1::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    form->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (form == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  return form->OnMessage(message, wParam, lParam);
}

LRESULT TForm1::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kDefaultTiming) logic_.StartClick(false);  // bt_DefaultTimingClick
      if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kHiRes) logic_.StartClick(true);           // bt_HiResClick
      // From the menu (0) or a shortcut (1).
      if (HIWORD(wParam) <= 1 && LOWORD(wParam) == kCopy) CopySelection();
      if (HIWORD(wParam) <= 1 && LOWORD(wParam) == kSelectAll) sg_1->SelectAll();
      if (HIWORD(wParam) <= 1 && LOWORD(wParam) == kSaveAs) SaveAs();
      return 0;
    case WM_CONTEXTMENU:
      if (reinterpret_cast<HWND>(wParam) == sg_1->Handle()) {
        ShowMenu(lParam);
        return 0;
      }
      break;
    case WM_NOTIFY: {
      // The grid's tooltip: the cell's split under an "Actual ms" cell of a sample,
      // otherwise the run on show.
      auto* info = reinterpret_cast<NMTTDISPINFOW*>(lParam);
      if (info->hdr.hwndFrom != tips_ || info->hdr.code != TTN_GETDISPINFOW ||
          reinterpret_cast<HWND>(info->hdr.idFrom) != sg_1->Handle()) {
        break;
      }
      POINT at{};
      GetCursorPos(&at);
      ScreenToClient(sg_1->Handle(), &at);
      int col = -1, row = -1;
      const bool onDetail = sg_1->CellAt(at.x, at.y, &col, &row) && col == ResultColumnCount - 1 && row >= 1 &&
                            row < TMainWindowLogic::ResultRows && !details_[static_cast<std::size_t>(row)].empty();
      shownTip_ = onDetail ? details_[static_cast<std::size_t>(row)] : tipText_;
      info->lpszText = shownTip_.data();
      return 0;
    }
    case TWinStringGrid::GM_HOVERCELL:
      // Another cell: the tip that shows is asked for again when the pointer rests.
      if (tips_ != nullptr) SendMessageW(tips_, TTM_POP, 0, 0);
      return 0;
    case WM_COPYDATA: {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (data == nullptr || data->dwData != kSaveToPath || data->lpData == nullptr) return FALSE;
      const std::wstring path(static_cast<const wchar_t*>(data->lpData), data->cbData / sizeof(wchar_t));
      return SaveRunTo(path) ? TRUE : FALSE;
    }
    case WM_TIMER:
      if (wParam == kTimer1 && timerActive_) logic_.Timer1Timer();
      return 0;
    case WM_CTLCOLORSTATIC: {
      // Both colours from the system's palette, so that a label reads in a dark one too:
      // the progress label on white where the palette is light, the others on the face.
      const LabelColours colours = LabelColoursFor(
          reinterpret_cast<HWND>(lParam) == lb_Loop,
          {GetSysColor(COLOR_BTNFACE), GetSysColor(COLOR_BTNTEXT), GetSysColor(COLOR_WINDOW), GetSysColor(COLOR_WINDOWTEXT)});
      const HDC dc = reinterpret_cast<HDC>(wParam);
      SetBkColor(dc, colours.background);
      SetTextColor(dc, colours.text);
      if (colours.background == GetSysColor(COLOR_BTNFACE)) return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      if (colours.background == GetSysColor(COLOR_WINDOW)) return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      return reinterpret_cast<LRESULT>(white_);
    }
    case WM_SETTINGCHANGE:
      // The user's regional settings changed: results on show take the new separator.
      if (lParam != 0 && lstrcmpiW(reinterpret_cast<const wchar_t*>(lParam), L"intl") == 0) {
        logic_.LocaleChanged(UserDecimalSeparator());
      }
      return 0;
    case WM_SIZE: Layout(); return 0;
    case WM_DPICHANGED:
      // Moved to a monitor of another scale (per-monitor awareness): laid out again at its
      // DPI, in the rectangle Windows suggests.
      ApplyDpi(HIWORD(wParam), reinterpret_cast<const RECT*>(lParam));
      return 0;
    case WM_ACTIVATE:
      // Leaving: remember which control had the focus, to give it back on return.
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focused = GetFocus();
        if (focused != nullptr && IsChild(hwnd_, focused)) lastFocus_ = focused;
      }
      break;
    case WM_SETFOCUS:
      SetFocus(lastFocus_ != nullptr ? lastFocus_ : bt_DefaultTiming);
      return 0;
    case WM_DESTROY:
      // A run in progress is not waited for; it ends with the process.
      KillTimer(hwnd_, kTimer1);
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd_, message, wParam, lParam);
}

}  // namespace

int RunNapwatch() {
  const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  // So that a high-resolution run measures what it says even while the window is
  // minimized or hidden (Windows 11 may ignore the request otherwise).
  platform::KeepTimerRequestsWhenHidden();
  auto form = std::make_unique<TForm1>();
  if (!form->Create(GetModuleHandleW(nullptr))) {
    MessageBoxW(nullptr, L"The window could not be created.", L"Napwatch", MB_OK | MB_ICONERROR);
    return 1;
  }
  ShowWindow(form->Handle(), SW_SHOWNORMAL);
  UpdateWindow(form->Handle());
  // As the first platform's window starts: DefaultTiming has the focus, and Tab goes
  // on to Hi Res Timing and the grid.
  form->FocusFirstButton();
  HACCEL shortcuts = TForm1::Shortcuts();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (TranslateAcceleratorW(form->Handle(), shortcuts, &message)) continue;
    if (IsDialogMessageW(form->Handle(), &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  DestroyAcceleratorTable(shortcuts);
  return static_cast<int>(message.wParam);
}
