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
#include <windows.h>

#include <algorithm>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: napwatch01_drive PROGRAM run|close-during-run [PICTURE.bmp]\n");
    return 2;
  }
  const std::string mode = argv[2];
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
  std::fflush(stdout);
  return ok ? 0 : 1;
}
