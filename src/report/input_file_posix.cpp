/*
 * Loads a document into memory on POSIX systems, opening it first and then judging the open
 * descriptor, so that the checks and the reads concern the same file even if the path is renamed
 * meanwhile.
 */
#include "report/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_kind_posix.h"

namespace report {

std::string ReadDocumentFile(const std::string& path, std::int64_t maxBytes, std::string* text) {
  // Non-blocking, so that opening a FIFO with no writer does not wait for one.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return "there is no file " + path;
    return "cannot open " + path + ": " + std::strerror(errno);
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    // The reason is taken before close, which may overwrite errno.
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
  if (info.st_size > maxBytes) {
    close(fd);
    return path + " is " + std::to_string(info.st_size) + " bytes, more than the " + std::to_string(maxBytes) +
           " bytes (" + std::to_string(maxBytes >> 20) + " MiB) that compare reads";
  }
  text->assign(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  // One read may deliver less than asked, so the loop goes on from done. It stops at the size
  // fstat saw: bytes appended later are not read.
  while (done < text->size()) {
    const ssize_t got = read(fd, text->data() + done, text->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::string reason = std::strerror(errno);
      close(fd);
      return "cannot read " + path + ": " + reason;
    }
    if (got == 0) break;  // shrank while read: what is there is judged as it is
    done += static_cast<std::size_t>(got);
  }
  // Drops the zero padding that remains when the file ended early.
  text->resize(done);
  close(fd);
  return "";
}

}  // namespace report
