// Writing a whole file or nothing: readers of the path see the old file or the new one,
// never a part; and nothing but a regular file is ever replaced.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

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

// A claim on a file that one program writes for as long as it runs (any output of
// napwatch-cli): a second claim on the same file, through any name or link, by this or
// another program of this user's, is refused while the first holds. It is a lock the system
// holds on a file in a folder of this user's alone (POSIX: /run/napwatch for root, or
// /tmp/napwatch-0 where /run is closed to it; /tmp/napwatch-UID for every other user;
// Windows: the user's temporary folder), named by the target's folder and its whole name, so no other user can
// hold it and two files never share one. A holder that is killed holds nothing; the lock
// file goes when the claim ends.
class TFileClaim {
 public:
  TFileClaim() = default;
  TFileClaim(const TFileClaim&) = delete;
  TFileClaim& operator=(const TFileClaim&) = delete;
  ~TFileClaim();
  // "" once claimed, otherwise why not (another holder, named with its process id as the
  // system gives it, or this command naming the file twice).
  std::string Take(const std::string& path);

 private:
  std::string folder_, lockPath_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// After a stream to a regular file failed part-way (a full disk): drops what it still
// buffers and cuts the file after its last whole line, so that a reader finds no half line.
// True with the file's count of lines, where that was done; false where it could not be (not
// a regular file, or a system without the calls), and the file is then as the failure left it.
bool EndAtLastWholeLine(std::FILE* stream, std::uint64_t* lines);

// Whether path names something that exists and is not a regular file (a pipe, a device, a
// folder), through any links.
bool IsOtherThanAFile(const std::string& path);

// A stream that writes path from its start, for output that grows as it goes (not atomic);
// the name is UTF-8 on every system. nullptr on failure, and why. Links are followed as
// for WriteFileAtomically; a FIFO is written only if something reads it already (opening
// one that nothing reads would wait for a reader before anything is measured).
std::FILE* OpenStream(const std::string& path, std::string* why);

}  // namespace platform
