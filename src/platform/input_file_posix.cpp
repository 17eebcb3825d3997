/*
 * Backs DocumentFile with a POSIX file descriptor kept in handle_. Open stores the descriptor only
 * once the file has passed its checks, ReadPiece then fills the pieces that underflow asks for,
 * and Close gives the descriptor back.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_kind_posix.h"

namespace platform {

std::string DocumentFile::Open(const std::string& path, std::int64_t maxBytes) {
  Close();
  path_ = path;
  // Non-blocking, so that opening a FIFO with no writer does not wait for one.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return "there is no file " + path;
    return "cannot open " + path + ": " + std::strerror(errno);
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the file judged is the one read even if the path is
  // replaced meanwhile.
  if (fstat(fd, &info) != 0) {
    // Copied before close, which may change errno.
    const std::string reason = std::strerror(errno);
    close(fd);
    return "cannot read " + path + ": fstat: " + reason;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return path + " is " + platform::FileKindOf(info.st_mode) + ", not a file of runs";
  }
  if (info.st_size == 0) {
    close(fd);
    return path + " is empty";
  }
  // A file of exactly maxBytes passes; for the message, 67108864 >> 20 gives 64.
  if (info.st_size > maxBytes) {
    close(fd);
    return path + " is " + std::to_string(info.st_size) + " bytes, more than the " + std::to_string(maxBytes) +
           " bytes (" + std::to_string(maxBytes >> 20) + " MiB) that compare reads";
  }
  handle_ = fd;
  size_ = info.st_size;
  return "";
}

std::int64_t DocumentFile::ReadPiece(char* into, std::size_t most) {
  for (;;) {
    const ssize_t got = read(static_cast<int>(handle_), into, most);
    if (got >= 0) return got;  // 0: the end, or a file that shrank while read, judged as it is
    if (errno == EINTR) continue;
    readError_ = "cannot read " + path_ + ": " + std::strerror(errno);
    return -1;
  }
}

void DocumentFile::Close() {
  if (handle_ != -1) close(static_cast<int>(handle_));
  // Makes a second Close harmless, as when the destructor follows a refused Open.
  handle_ = -1;
}

}  // namespace platform
