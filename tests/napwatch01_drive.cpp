// Drives the Windows window program from outside, as a user would: starts it, finds its
// window and controls, clicks a button, follows the progress label, reads the grid's row
// count, saves a picture of the window and closes it. Prints what it saw, a line a fact.
//
//   napwatch01_drive PROGRAM run [PICTURE.bmp]   both runs to the end, then close
//   napwatch01_drive PROGRAM close-during-run    close 300 ms into a run
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr UINT kGetRowCount = WM_APP + 1;  // answered by the grid with its row count
constexpr int kDefaultTiming = 101, kHiRes = 102, kLabel1 = 103, kLoop = 104, kGrid = 105, kGroupBox1 = 100;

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

bool SavePicture(HWND form, const char* path) {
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
  SetForegroundWindow(form);
  RedrawWindow(form, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  Sleep(200);
  BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  GdiFlush();
  const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) / 4) * 4;
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = file.bfOffBits + stride * static_cast<DWORD>(height);
  FILE* out = std::fopen(path, "wb");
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
  RECT outer{};
  GetWindowRect(form, &outer);
  std::printf("window %ld,%ld,%ld,%ld \"%s\"\n", outer.left, outer.top, outer.right - outer.left,
              outer.bottom - outer.top, Text(form).c_str());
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
    ok = RunToEnd(form, kDefaultTiming, "default") && RunToEnd(form, kHiRes, "hires");
    if (ok && argc > 3) std::printf("picture %s\n", SavePicture(form, argv[3]) ? "saved" : "failed");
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
