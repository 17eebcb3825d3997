#include "report/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace report {
namespace {

std::string Reason(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

std::string WriteFileAtomically(const std::string& path, const std::string& content) {
  // The temporary file goes beside the target: a rename within one file system is atomic.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return "no file name";
  std::string pattern = folder + "/." + name + ".XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  const int fd = mkstemp(temp.data());
  if (fd < 0) return Reason("cannot create a file in its folder");
  // mkstemp makes it 0600; a saved document is readable like any other new file.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);

  std::string failure;
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0 && failure.empty()) {
    const ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      failure = Reason("cannot write");
    } else {
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  if (failure.empty() && fsync(fd) != 0) failure = Reason("cannot flush to disk");
  if (close(fd) != 0 && failure.empty()) failure = Reason("cannot close");
  if (failure.empty() && rename(temp.data(), path.c_str()) != 0) failure = Reason("cannot replace the file");
  if (!failure.empty()) unlink(temp.data());
  return failure;
}

}  // namespace report
