/*
 * Replaces a file's content by writing a temporary file in the target's folder, flushing and
 * closing it, and moving it over the target. Paths come in as UTF-8 and are widened for the system
 * calls. The first step that fails gives the returned text, the steps after it are skipped, and
 * the temporary file is deleted.
 */
#include "report/atomic_file.h"

#include <windows.h>

#include <string>

namespace report {
namespace {

// The length counts the closing zero, as -1 is passed for the size: "log" gives 4, and the resize
// leaves 3. A failed conversion gives 0 and ends as an empty string.
std::wstring Wide(const std::string& utf8) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), length);
  wide.resize(wide.size() - 1);
  return wide;
}

std::string Reason(const char* step) {
  // Taken before anything else, since FormatMessageA may set its own error. If that finds no text,
  // the number is shown instead.
  const DWORD error = GetLastError();
  char text[256] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text, nullptr);
  std::string reason(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) reason.pop_back();
  return std::string(step) + ": " + (reason.empty() ? "error " + std::to_string(error) : reason);
}

}  // namespace

std::string WriteFileAtomically(const std::string& path, const std::string& content) {
  const std::wstring target = Wide(path);
  const std::size_t slash = target.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
  if (name.empty()) return "no file name";
  // The temporary file goes beside the target, so that the final move is a rename.
  const std::wstring temp = (slash == std::wstring::npos ? std::wstring() : target.substr(0, slash + 1)) + L"." + name +
                            L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Reason("cannot create a file in its folder");
  std::string failure;
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0 && failure.empty()) {
    // WriteFile takes a 32-bit count, so large content goes in pieces of 1 GiB: 2.5 GiB takes
    // three calls.
    const DWORD chunk = left > 1u << 30 ? 1u << 30 : static_cast<DWORD>(left);
    DWORD written = 0;
    // Success with 0 bytes counts as a failure too, or the loop would never end.
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) {
      failure = Reason("cannot write");
    } else {
      data += written;
      left -= written;
    }
  }
  if (failure.empty() && !FlushFileBuffers(file)) failure = Reason("cannot flush to disk");
  // The handle shares nothing, so it has to be closed before the move can rename the file.
  CloseHandle(file);
  if (failure.empty()) {
    // A reader that has the target open (a collector, an editor) blocks the replacement
    // on Windows for as long as it reads: wait for it, up to a second.
    bool moved = false;
    // 50 tries with 20 ms after a failed one make the second.
    for (int attempt = 0; attempt < 50 && !moved; ++attempt) {
      moved = MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      const DWORD error = moved ? ERROR_SUCCESS : GetLastError();
      // Other errors do not pass with waiting, so they end the loop at once.
      if (!moved && error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
      if (!moved) ::Sleep(20);
    }
    if (!moved) failure = Reason("cannot replace the file");
  }
  if (!failure.empty()) DeleteFileW(temp.c_str());
  return failure;
}

}  // namespace report
