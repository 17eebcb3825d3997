// Writing a whole file or nothing: readers of the path see the old file or the new one,
// never a part; and nothing but a regular file is ever replaced.
#pragma once

#include <cstdio>
#include <string>

namespace report {

// Writes content to path through a temporary file in the same folder, flushed to disk,
// then renamed over path (POSIX: and the folder flushed, so that the rename survives a
// power failure). A path that names a symbolic link writes to the regular file the link
// names, and the link stays. An existing file of this user's keeps its mode but its set-id
// bits; a new one, or another user's, gets the process's umask; another user's file in a
// sticky folder that every user may write to is refused, as the kernel's protected_regular
// refuses it. Leftover temporary files of earlier writes to the same target whose
// writer is gone (killed mid-write) are removed. Returns "" on success, otherwise the
// reason (the failed step and the system's word for it); nothing is then left behind and
// path is unchanged. A path that exists but is not a regular file (a device, a pipe, a
// folder) is refused and left alone. On Windows an existing file keeps its attributes,
// access control list and creation time, and one marked read-only is refused and left
// alone, as Windows' own programs leave it.
std::string WriteFileAtomically(const std::string& path, const std::string& content);

// Before any work whose result goes to path: "" if WriteFileAtomically could write it now
// (its folder exists and takes a new file, and path is not something other than a
// regular file), otherwise why not, in the same words.
std::string CheckWritable(const std::string& path);

// A claim on a file that one program rewrites for as long as it runs (a watch's --output):
// a second claim on the same file, through any name or link, is refused while the first
// holds. It is a lock the system holds on a file beside the target
// (".NAME.napwatch-lock"), so a holder that is killed holds nothing; the file goes when the
// claim ends.
class TFileClaim {
 public:
  TFileClaim() = default;
  TFileClaim(const TFileClaim&) = delete;
  TFileClaim& operator=(const TFileClaim&) = delete;
  ~TFileClaim();
  // "" once claimed, otherwise why not (another holder, with its process id).
  std::string Take(const std::string& path);

 private:
  std::string lockPath_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// A stream that writes path from its start, for output that grows as it goes (not atomic);
// the name is UTF-8 on every system. nullptr on failure, and why. Links are followed as
// for WriteFileAtomically; a FIFO is written only if something reads it already (opening
// one that nothing reads would wait for a reader before anything is measured).
std::FILE* OpenStream(const std::string& path, std::string* why);

}  // namespace report
