#include "platform/atomic_file.h"

#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <cwchar>
#include <mutex>
#include <set>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>

namespace platform {
namespace {

std::wstring Wide(const std::string& utf8) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), length);
  wide.resize(wide.size() - 1);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, narrow.data(), length, nullptr, nullptr);
  narrow.resize(narrow.size() - 1);
  return narrow;
}

std::string Reason(const char* step) {
  const DWORD error = GetLastError();
  // The system's words in UTF-16, then UTF-8 as every message of the program: the ANSI
  // form would reach a console in the wrong code page.
  wchar_t wide[256] = L"";
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, wide, 256, nullptr);
  char text[1024] = "";
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text, nullptr, nullptr);
  std::string reason(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) reason.pop_back();
  return std::string(step) + ": " + (reason.empty() ? "error " + std::to_string(error) : reason);
}

// A name of its own beside the target, so that the final move is a rename: the process id
// alone could be that of a killed writer whose file is still there. Only the name's first
// 160 characters go into it, so that a name of the longest length (255) leaves room.
std::wstring TempName(const std::wstring& target, std::size_t slash, const std::wstring& name) {
  static std::atomic<unsigned> counter{0};
  std::random_device entropy;
  return (slash == std::wstring::npos ? std::wstring() : target.substr(0, slash + 1)) + L"." + name.substr(0, 160) +
         L".napwatch-" +
         std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(entropy()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L".tmp";
}

// "" if path names no file or a regular one; why not otherwise.
std::string Refusal(const std::wstring& target) {
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "";
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "it is a folder, not a file: left as it is";
  if (attributes & FILE_ATTRIBUTE_DEVICE) return "it is a device, not a file: left as it is";
  // Read-only is its owner's word that it is not to be rewritten.
  if (attributes & FILE_ATTRIBUTE_READONLY) return "it is read-only: left as it is";
  return "";
}

HANDLE CreateTemp(const std::wstring& target, std::size_t slash, const std::wstring& name, std::wstring* temp) {
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    *temp = TempName(target, slash, name);
    file = CreateFileW(temp->c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return file;
}

// The target checked and a new temporary file beside it: "" and the open file, or why not.
std::string OpenTempFor(const std::string& path, std::wstring* target, std::wstring* temp, HANDLE* file) {
  *target = Wide(path);
  const std::size_t slash = target->find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? *target : target->substr(slash + 1);
  if (name.empty()) return "no file name";
  if (const std::string refusal = Refusal(*target); !refusal.empty()) return refusal;
  *file = CreateTemp(*target, slash, name, temp);
  if (*file == INVALID_HANDLE_VALUE) return Reason("cannot create a file in its folder");
  return "";
}

// Temporary files of earlier writes to this target whose writer has ended (killed
// mid-write) are removed; those of a writer still running are its own.
void RemoveLeftovers(const std::wstring& target, std::size_t slash, const std::wstring& name) {
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : target.substr(0, slash + 1);
  const std::wstring prefix = L"." + name.substr(0, 160) + L".napwatch-";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + prefix + L"*.tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring file = found.cFileName;
    // ".NAME.napwatch-PID-ENTROPY-COUNT.tmp": the writer's process id after the prefix.
    if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) continue;
    const std::wstring rest = file.substr(prefix.size());
    const std::size_t dash = rest.find(L'-');
    if (dash == 0 || dash == std::wstring::npos || rest.find_first_not_of(L"0123456789") != dash) continue;
    const DWORD pid = static_cast<DWORD>(std::wcstoul(rest.substr(0, dash).c_str(), nullptr, 10));
    if (pid == GetCurrentProcessId()) continue;
    HANDLE writer = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (writer != nullptr) {
      // A process of that id that is still running may be the writer: its file stays.
      const bool ended = WaitForSingleObject(writer, 0) == WAIT_OBJECT_0;
      CloseHandle(writer);
      if (!ended) continue;
    } else if (GetLastError() != ERROR_INVALID_PARAMETER) {
      continue;  // not ours to look at (another user's process): left alone
    }
    DeleteFileW((folder + file).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// What an existing target has that a new file would not, given to the temporary file
// before it takes the target's place: its attributes (hidden, system, ...), its creation
// time and its access control list. (ReplaceFileW would keep these too, but where a reader
// holds the old file it leaves that file behind under a temporary name of its own, and
// some of its failures leave the target gone.) A target that cannot be read for these
// keeps what the folder gives a new file.
void KeepWhatTheTargetHad(const std::wstring& target, HANDLE temp) {
  HANDLE old = CreateFileW(target.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (old == INVALID_HANDLE_VALUE) return;
  FILE_BASIC_INFO info{};
  if (GetFileInformationByHandleEx(old, FileBasicInfo, &info, sizeof info)) {
    FILE_BASIC_INFO kept{};
    kept.CreationTime = info.CreationTime;
    kept.FileAttributes = info.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                                 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (kept.FileAttributes == 0) kept.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(temp, FileBasicInfo, &kept, sizeof kept);
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(old, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor) ==
      ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    // Inherited from the folder or not, as the target's was.
    const SECURITY_INFORMATION which = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED)
                                                                         ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
    if (dacl != nullptr) SetSecurityInfo(temp, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
  }
  CloseHandle(old);
}

// The temporary file renamed over the target: "" or why not.
std::string Replace(const std::wstring& temp, const std::wstring& target) {
  // A reader that has the target open (a collector, an editor) blocks the replacement
  // on Windows for as long as it reads: wait for it, up to a second.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return "";
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
    // Made read-only since it was looked at: left as it is.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      return "it is read-only: left as it is";
    }
    ::Sleep(20);
  }
  return Reason("cannot replace the file");
}

}  // namespace

std::string CheckWritable(const std::string& path) {
  std::wstring target, temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (const std::string problem = OpenTempFor(path, &target, &temp, &file); !problem.empty()) return problem;
  CloseHandle(file);
  DeleteFileW(temp.c_str());
  return "";
}

std::string WriteFileAtomically(const std::string& path, const std::string& content) {
  std::wstring target, temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (const std::string problem = OpenTempFor(path, &target, &temp, &file); !problem.empty()) return problem;
  std::string failure;
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0 && failure.empty()) {
    const DWORD chunk = left > 1u << 30 ? 1u << 30 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) {
      failure = Reason("cannot write");
    } else {
      data += written;
      left -= written;
    }
  }
  if (failure.empty()) KeepWhatTheTargetHad(target, file);
  if (failure.empty() && !FlushFileBuffers(file)) failure = Reason("cannot flush to disk");
  CloseHandle(file);
  if (failure.empty()) failure = Replace(temp, target);
  if (!failure.empty()) DeleteFileW(temp.c_str());
  const std::size_t slash = target.find_last_of(L"\\/");
  RemoveLeftovers(target, slash, slash == std::wstring::npos ? target : target.substr(slash + 1));
  return failure;
}

namespace {

// The lock files this process holds, so that a command naming one file for two outputs is
// told so rather than that another program writes it.
std::mutex gClaimedLock;
std::set<std::wstring> gClaimed;

std::wstring Lowered(std::wstring text) {
  if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

}  // namespace

std::string TFileClaim::Take(const std::string& path) {
  const std::wstring target = Wide(path);
  const std::size_t slash = target.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
  if (name.empty()) return "no file name";
  const std::wstring folder = slash == std::wstring::npos ? L"." : target.substr(0, slash + 1);
  // The folder is known by its volume and file index, whatever the name it is reached by;
  // the target's name is kept whole in the lock's, so two files never share one.
  HANDLE folderHandle = CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folderHandle == INVALID_HANDLE_VALUE) return Reason("CreateFile (its folder)");
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL known = GetFileInformationByHandle(folderHandle, &info);
  CloseHandle(folderHandle);
  if (!known) return Reason("GetFileInformationByHandle (its folder)");
  // The user's own temporary folder: no other user may open a lock there.
  wchar_t temp[MAX_PATH + 1] = L"";
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return Reason("GetTempPath");
  std::wstring claims = temp;
  if (claims.rfind(L"\\\\", 0) != 0) claims = L"\\\\?\\" + claims;  // room for a name of the longest length
  claims += L"napwatch-claims";
  if (!CreateDirectoryW(claims.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Reason("CreateDirectory (the claims' folder)");
  }
  wchar_t identity[48];
  std::swprintf(identity, 48, L"\\%08lx-%08lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
  claims += identity;
  if (!CreateDirectoryW(claims.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Reason("CreateDirectory (the claims' folder)");
  }
  const std::wstring lock = claims + L"\\" + name;
  {
    const std::lock_guard<std::mutex> hold(gClaimedLock);
    if (gClaimed.count(Lowered(lock)) != 0) return "this command names it for two of its outputs; each would lose the other";
  }
  // Shared with nobody while it is open; deleted when the last handle closes.
  HANDLE file = CreateFileW(lock.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) {
      return "another process is writing it; two programs writing one file would each lose the other's result";
    }
    return Reason("CreateFile (the lock file)");
  }
  handle_ = file;
  lockPath_ = Narrow(lock);
  folder_ = Narrow(claims);
  const std::lock_guard<std::mutex> hold(gClaimedLock);
  gClaimed.insert(Lowered(lock));
  return "";
}

TFileClaim::~TFileClaim() {
  if (handle_ == nullptr) return;
  CloseHandle(static_cast<HANDLE>(handle_));
  {
    const std::lock_guard<std::mutex> hold(gClaimedLock);
    gClaimed.erase(Lowered(Wide(lockPath_)));
  }
  RemoveDirectoryW(Wide(folder_).c_str());  // only if no other claim in the same folder holds
}

// Windows' C library cannot drop a stream's buffer: the file stays as the failure left it.
bool EndAtLastWholeLine(std::FILE*, std::uint64_t*) { return false; }

bool IsOtherThanAFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0;
}

std::FILE* OpenStream(const std::string& path, std::string* why) {
  // Binary: the raw samples' lines end in LF, as on every system (text mode would write CR LF).
  std::FILE* stream = _wfopen(Wide(path).c_str(), L"wb");
  if (stream == nullptr) *why = std::strerror(errno);
  return stream;
}

}  // namespace platform
