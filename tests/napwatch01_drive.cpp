// Drives the Windows window program from outside, as a user would: starts it, finds its
// window and controls, clicks a button, follows the progress label, reads the grid's row
// count, saves a picture of the window and closes it. Prints what it saw, a line a fact.
//
//   napwatch01_drive PROGRAM run [PICTURE.bmp [SAVED.json]]
//                                                 a picture at start (PICTURE-start.bmp),
//                                                 both runs to the end, a picture
//                                                 (PICTURE.bmp), Select All and Copy (the
//                                                 clipboard read back), the run saved, the
//                                                 context menu open (PICTURE-menu.bmp),
//                                                 then close
//   napwatch01_drive PROGRAM close-during-run    close 300 ms into a run
//   napwatch01_drive PROGRAM save-over FOLDER    the default run to its end, Ctrl+S, FOLDER\run
//                                                 (no ending) typed into Save As and Save
//                                                 pressed; whether a second dialog asked
//                                                 about overwriting and what it said,
//                                                 answered No, Save As cancelled, then close
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

constexpr UINT kGetRowCount = WM_APP + 1;  // answered by the grid with its row count
constexpr UINT kCellCentre = WM_APP + 2;   // answered by the grid with a cell's centre
constexpr int kDefaultTiming = 101, kHiRes = 102, kLabel1 = 103, kLoop = 104, kGrid = 105, kGroupBox1 = 100;
constexpr int kCopy = 201, kSelectAll = 202;
constexpr ULONG_PTR kSaveToPath = 0x4E57;

std::string Text(HWND control) {
  wchar_t buffer[256] = L"";
  GetWindowTextW(control, buffer, 256);
  char utf8[512] = "";
  WideCharToMultiByte(CP_UTF8, 0, buffer, -1, utf8, sizeof utf8, nullptr, nullptr);
  return utf8;
}

void PrintControl(HWND form, int id, const char* name) {
  HWND control = GetDlgItem(form, id);
  RECT r{};
  GetWindowRect(control, &r);
  MapWindowPoints(HWND_DESKTOP, form, reinterpret_cast<POINT*>(&r), 2);
  std::printf("control %s %ld,%ld,%ld,%ld \"%s\"\n", name, r.left, r.top, r.right - r.left, r.bottom - r.top,
              Text(control).c_str());
}

bool SavePicture(HWND form, const std::string& path, bool bringToFront = true) {
  RECT r{};
  GetWindowRect(form, &r);
  const int width = r.right - r.left, height = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as BMP files store it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  // What the screen shows, as a user sees it.
  if (bringToFront) {
    SetForegroundWindow(form);
    RedrawWindow(form, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  }
  Sleep(200);
  BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  GdiFlush();
  const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) / 4) * 4;
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = file.bfOffBits + stride * static_cast<DWORD>(height);
  FILE* out = std::fopen(path.c_str(), "wb");
  bool ok = out != nullptr;
  if (ok) {
    ok = std::fwrite(&file, sizeof file, 1, out) == 1 && std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
         std::fwrite(bits, stride * static_cast<DWORD>(height), 1, out) == 1;
    ok = std::fclose(out) == 0 && ok;
  }
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return ok;
}

// Clicks a button and follows the run until the label shows 70 and the grid 71 rows.
bool RunToEnd(HWND form, int button, const char* name) {
  PostMessageW(GetDlgItem(form, button), BM_CLICK, 0, 0);
  std::string last;
  for (int k = 0; k < 600; ++k) {  // 30 s
    Sleep(50);
    const std::string label = Text(GetDlgItem(form, kLoop));
    if (label != last) std::printf("label %s %s\n", name, label.c_str());
    last = label;
    const LRESULT rows = SendMessageW(GetDlgItem(form, kGrid), kGetRowCount, 0, 0);
    if (label == "70" && rows == 71) {
      std::printf("rows %s %ld\n", name, static_cast<long>(rows));
      return true;
    }
  }
  std::printf("timeout %s\n", name);
  return false;
}

// The clipboard's text, as UTF-8.
std::string ClipboardText(HWND owner) {
  std::string text;
  if (!OpenClipboard(owner)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    const auto* wide = static_cast<const wchar_t*>(GlobalLock(data));
    if (wide != nullptr) {
      const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
      text.resize(static_cast<std::size_t>(length > 0 ? length - 1 : 0));
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

// Select All, Copy, and what the clipboard then holds: its first line and its line count.
struct TipSearch {
  DWORD process;
  HWND found;
};

BOOL CALLBACK FindTip(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<TipSearch*>(data);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  wchar_t cls[64] = L"";
  GetClassNameW(window, cls, 64);
  if (process == search->process && IsWindowVisible(window) && _wcsicmp(cls, L"tooltips_class32") == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

// The pointer at rest on the "Actual ms" cell of sleep 39: what its tooltip says, a line
// of the tip a line of output.
void HoverActualCell(HWND form, DWORD process) {
  HWND grid = GetDlgItem(form, kGrid);
  const LRESULT centre = SendMessageW(grid, kCellCentre, 5, 40);
  if (centre == -1) {
    std::printf("hover no cell\n");
    return;
  }
  POINT at{static_cast<short>(LOWORD(centre)), static_cast<short>(HIWORD(centre))};
  ClientToScreen(grid, &at);
  SetCursorPos(at.x - 4, at.y);
  Sleep(100);
  SetCursorPos(at.x, at.y);
  for (int k = 0; k < 40; ++k) {
    Sleep(100);
    TipSearch search{process, nullptr};
    EnumWindows(FindTip, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) continue;
    wchar_t text[2048] = L"";
    SendMessageW(search.found, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(text));
    char utf8[4096] = "";
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    std::string all = utf8;
    std::size_t from = 0;
    while (from <= all.size()) {
      const std::size_t end = std::min(all.find('\n', from), all.size());
      std::printf("tooltip %s\n", all.substr(from, end - from).c_str());
      from = end + 1;
    }
    return;
  }
  std::printf("tooltip none\n");
}

void CopyEverything(HWND form) {
  SendMessageW(form, WM_COMMAND, MAKEWPARAM(kSelectAll, 1), 0);
  SendMessageW(form, WM_COMMAND, MAKEWPARAM(kCopy, 1), 0);
  const std::string text = ClipboardText(form);
  int lines = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  std::printf("clipboard first %s\n", text.substr(0, text.find("\r\n")).c_str());
  std::printf("clipboard lines %d\n", lines);
}

// The grid's context menu opened at the grid, pictured, its items listed, then closed.
void PictureTheMenu(HWND form, const std::string& picture) {
  HWND grid = GetDlgItem(form, kGrid);
  RECT r{};
  GetWindowRect(grid, &r);
  SetForegroundWindow(form);
  PostMessageW(form, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(grid), MAKELPARAM(r.left + 120, r.top + 60));
  HWND menu = nullptr;
  for (int k = 0; k < 40 && menu == nullptr; ++k) {
    Sleep(50);
    menu = FindWindowW(L"#32768", nullptr);
  }
  if (menu == nullptr) {
    std::printf("menu none\n");
    return;
  }
  std::printf("menu shown\n");
  // Its items, where the system hands another process the menu (Wine does not).
  HMENU items = reinterpret_cast<HMENU>(SendMessageW(menu, 0x01E1 /* MN_GETHMENU */, 0, 0));
  for (int k = 0; items != nullptr && k < GetMenuItemCount(items); ++k) {
    wchar_t text[64] = L"";
    GetMenuStringW(items, static_cast<UINT>(k), text, 64, MF_BYPOSITION);
    char utf8[128] = "";
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    std::printf("menu item %s\n", utf8);
  }
  if (!picture.empty()) std::printf("menu picture %s\n", SavePicture(form, picture, false) ? "saved" : "failed");
  PostMessageW(form, WM_CANCELMODE, 0, 0);
  Sleep(200);
}

// A visible top-level dialog (#32770) of the process, owned by this window.
struct DialogSearch {
  DWORD process;
  HWND owner;
  HWND found;
};

BOOL CALLBACK FindDialog(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<DialogSearch*>(data);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  wchar_t cls[64] = L"";
  GetClassNameW(window, cls, 64);
  if (process == search->process && IsWindowVisible(window) && wcscmp(cls, L"#32770") == 0 &&
      GetWindow(window, GW_OWNER) == search->owner) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND OwnedDialog(DWORD process, HWND owner) {
  DialogSearch search{process, owner, nullptr};
  EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The texts of a dialog's static controls, its icon's empty one left out, on one line.
BOOL CALLBACK AddStaticText(HWND control, LPARAM data) {
  wchar_t cls[64] = L"";
  GetClassNameW(control, cls, 64);
  if (_wcsicmp(cls, L"Static") != 0) return TRUE;
  std::string text = Text(control);
  std::replace(text.begin(), text.end(), '\n', ' ');
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  auto* all = reinterpret_cast<std::string*>(data);
  if (!text.empty()) *all += (all->empty() ? "" : " ") + text;
  return TRUE;
}

void PressKey(WORD key, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = key;
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &input, sizeof input);
}

// Ctrl+S for Save As, FOLDER\run typed as the name and Save pressed: a name without an
// ending that, with the dialog's, is a file already there. Prints whether a second dialog
// asked about it and what it said; answers No and cancels Save As, so nothing is written.
bool SaveOver(HWND form, DWORD process, const std::string& folder) {
  SetForegroundWindow(form);
  Sleep(200);
  PressKey(VK_CONTROL, false);
  PressKey('S', false);
  PressKey('S', true);
  PressKey(VK_CONTROL, true);
  HWND dialog = nullptr;
  for (int k = 0; k < 600 && dialog == nullptr; ++k) {  // 30 s
    Sleep(50);
    dialog = OwnedDialog(process, form);
  }
  if (dialog == nullptr) {
    std::printf("dialog none\n");
    return false;
  }
  std::printf("dialog \"%s\"\n", Text(dialog).c_str());
  // The file name box: a combo box with an edit in the Explorer style, an edit in the older.
  HWND name = GetDlgItem(dialog, 0x47c /* cmb13 */);
  if (name == nullptr) name = GetDlgItem(dialog, 0x480 /* edt1 */);
  if (name == nullptr) {
    std::printf("name box none\n");
    return false;
  }
  wchar_t typed[MAX_PATH] = L"";
  MultiByteToWideChar(CP_UTF8, 0, (folder + "\\run").c_str(), -1, typed, MAX_PATH);
  SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed));
  // Read back from the control itself: GetWindowText does not ask another process's.
  wchar_t shown[MAX_PATH] = L"";
  SendMessageW(name, WM_GETTEXT, MAX_PATH, reinterpret_cast<LPARAM>(shown));
  char utf8[3 * MAX_PATH] = "";
  WideCharToMultiByte(CP_UTF8, 0, shown, -1, utf8, sizeof utf8, nullptr, nullptr);
  std::printf("typed %s\n", utf8);
  PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  // Either a second dialog, owned by the first, asks; or the first one closes without.
  HWND asked = nullptr;
  for (int k = 0; k < 600 && asked == nullptr && IsWindow(dialog); ++k) {  // 30 s
    Sleep(50);
    asked = OwnedDialog(process, dialog);
  }
  if (asked == nullptr) {
    std::printf("asked none%s\n", IsWindow(dialog) ? " (Save As still open)" : "");
    if (IsWindow(dialog)) PostMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
    return true;
  }
  std::string text;
  for (int k = 0; k < 40 && text.empty(); ++k) {  // its text, once its controls are made
    EnumChildWindows(asked, AddStaticText, reinterpret_cast<LPARAM>(&text));
    if (text.empty()) Sleep(50);
  }
  std::printf("asked \"%s\" \"%s\"\n", Text(asked).c_str(), text.c_str());
  HWND no = GetDlgItem(asked, IDNO);
  std::printf("answer no %s\n", no != nullptr ? "pressed" : "none");
  PostMessageW(no != nullptr ? no : GetDlgItem(asked, IDCANCEL), BM_CLICK, 0, 0);
  for (int k = 0; k < 200 && IsWindow(asked); ++k) Sleep(50);
  std::printf("save as %s\n", IsWindow(dialog) ? "still open" : "closed");
  PostMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
  for (int k = 0; k < 200 && IsWindow(dialog); ++k) Sleep(50);
  std::printf("save as cancelled %s\n", IsWindow(dialog) ? "no" : "yes");
  return !IsWindow(dialog);
}

}  // namespace

// How many pixels of a control, as the screen shows it, stand apart from its corner's colour
// (its background) by more than half the scale: the ink of its text.
int InkOf(HWND form, int id) {
  HWND control = GetDlgItem(form, id);
  RECT r{};
  GetWindowRect(control, &r);
  SetForegroundWindow(form);
  RedrawWindow(form, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  Sleep(300);
  HDC screen = GetDC(nullptr);
  const COLORREF corner = GetPixel(screen, r.left, r.top);
  auto level = [](COLORREF c) { return (GetRValue(c) * 299 + GetGValue(c) * 587 + GetBValue(c) * 114) / 1000; };
  int ink = 0;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      if (std::abs(level(GetPixel(screen, x, y)) - level(corner)) > 128) ++ink;
    }
  }
  std::printf("background %s %d\n", id == kLoop ? "lb_Loop" : "Label1", level(corner));
  ReleaseDC(nullptr, screen);
  return ink;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: napwatch01_drive PROGRAM run|close-during-run|save-over [PICTURE.bmp|FOLDER]\n");
    return 2;
  }
  const std::string mode = argv[2];
  // A dark high-contrast palette for the window's whole life, put back at the end.
  const int kDarkElements[] = {COLOR_BTNFACE, COLOR_BTNTEXT, COLOR_WINDOW, COLOR_WINDOWTEXT};
  const COLORREF kDark[] = {RGB(0, 0, 0), RGB(255, 255, 255), RGB(0, 0, 0), RGB(255, 255, 255)};
  COLORREF before[4] = {};
  for (int k = 0; k < 4; ++k) before[k] = GetSysColor(kDarkElements[k]);
  if (mode == "dark" && !SetSysColors(4, kDarkElements, kDark)) {
    std::printf("SetSysColors failed: %lu\n", GetLastError());
    return 1;
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::string command = std::string("\"") + argv[1] + "\"";
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    std::printf("CreateProcess failed: %lu\n", GetLastError());
    return 1;
  }
  WaitForInputIdle(process.hProcess, 20'000);
  HWND form = nullptr;
  for (int k = 0; k < 400 && form == nullptr; ++k) {
    form = FindWindowW(L"TForm1", L"Napwatch");
    if (form == nullptr) Sleep(50);
  }
  if (form == nullptr) {
    std::printf("no window\n");
    TerminateProcess(process.hProcess, 1);
    return 1;
  }
  RECT outer{}, client{};
  GetWindowRect(form, &outer);
  GetClientRect(form, &client);
  std::printf("window %ld,%ld client %ld,%ld \"%s\"\n", outer.left, outer.top, client.right, client.bottom,
              Text(form).c_str());
  PrintControl(form, kGroupBox1, "GroupBox1");
  PrintControl(form, kDefaultTiming, "bt_DefaultTiming");
  PrintControl(form, kHiRes, "bt_HiRes");
  PrintControl(form, kLabel1, "Label1");
  PrintControl(form, kLoop, "lb_Loop");
  PrintControl(form, kGrid, "sg_1");
  std::printf("rows start %ld\n", static_cast<long>(SendMessageW(GetDlgItem(form, kGrid), kGetRowCount, 0, 0)));

  bool ok = true;
  ULONGLONG clicked = 0;
  if (mode == "run") {
    const std::string picture = argc > 3 ? argv[3] : "";
    const std::string stem = picture.size() > 4 ? picture.substr(0, picture.size() - 4) : picture;
    if (!picture.empty()) std::printf("start picture %s\n", SavePicture(form, stem + "-start.bmp") ? "saved" : "failed");
    ok = RunToEnd(form, kDefaultTiming, "default") && RunToEnd(form, kHiRes, "hires");
    if (ok && !picture.empty()) std::printf("picture %s\n", SavePicture(form, picture) ? "saved" : "failed");
    if (ok) CopyEverything(form);
    if (ok) HoverActualCell(form, process.dwProcessId);
    if (ok && argc > 4) {
      // Save As without its dialog: the window writes the run on show to this path.
      wchar_t path[MAX_PATH] = L"";
      MultiByteToWideChar(CP_UTF8, 0, argv[4], -1, path, MAX_PATH);
      COPYDATASTRUCT data{kSaveToPath, static_cast<DWORD>(wcslen(path) * sizeof(wchar_t)), path};
      std::printf("saved %ld\n", static_cast<long>(SendMessageW(form, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data))));
    }
    if (ok) PictureTheMenu(form, stem.empty() ? std::string() : stem + "-menu.bmp");
  } else if (mode == "dpi") {
    // As Windows tells a per-monitor aware window moved to a monitor at 150%: every control
    // at one and a half times its size. (The rectangle Windows suggests lives in the
    // window's own process, where this one cannot put it: without one the window keeps its
    // size.)
    SendMessageW(form, WM_DPICHANGED, MAKEWPARAM(144, 144), 0);
    RECT after{}, inside{};
    GetWindowRect(form, &after);
    GetClientRect(form, &inside);
    std::printf("after window %ld,%ld %ldx%ld client %ldx%ld\n", after.left, after.top, after.right - after.left,
                after.bottom - after.top, inside.right, inside.bottom);
    PrintControl(form, kDefaultTiming, "bt_DefaultTiming");
    PrintControl(form, kHiRes, "bt_HiRes");
    PrintControl(form, kLabel1, "Label1");
    PrintControl(form, kLoop, "lb_Loop");
    PrintControl(form, kGroupBox1, "GroupBox1");
    PrintControl(form, kGrid, "sg_1");
  } else if (mode == "dark") {
    std::printf("ink Label1 %d\n", InkOf(form, kLabel1));
    std::printf("ink lb_Loop %d\n", InkOf(form, kLoop));
  } else if (mode == "save-over") {
    ok = argc > 3 && RunToEnd(form, kDefaultTiming, "default") && SaveOver(form, process.dwProcessId, argv[3]);
  } else {
    clicked = GetTickCount64();
    PostMessageW(GetDlgItem(form, kDefaultTiming), BM_CLICK, 0, 0);
    Sleep(300);
    std::printf("label during run %s\n", Text(GetDlgItem(form, kLoop)).c_str());
  }
  const ULONGLONG closing = GetTickCount64();
  PostMessageW(form, WM_CLOSE, 0, 0);
  const DWORD waited = WaitForSingleObject(process.hProcess, 5'000);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  std::printf("exit %lu after %llu ms%s\n", status, GetTickCount64() - closing, waited == WAIT_OBJECT_0 ? "" : " (still running)");
  if (clicked != 0) std::printf("closed %llu ms after the click\n", closing - clicked);
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (mode == "dark") SetSysColors(4, kDarkElements, before);
  std::fflush(stdout);
  return ok ? 0 : 1;
}
