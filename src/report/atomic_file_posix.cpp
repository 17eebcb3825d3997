/*
 * Replaces a file's content by writing a temporary file beside it and renaming that over it. The
 * path is resolved first, because the file at the end of a link decides the folder, and a rename
 * works only within one file system. Then come the temporary file, its mode, the content, a flush,
 * the close, the rename and a flush of the folder; a failure before the rename skips the steps up
 * to it and removes the temporary file. The check for writability does the resolving and the
 * creation, and stops there.
 */
#include "report/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "report/file_kind_posix.h"

namespace report {
namespace {

// Reads errno, so call it straight after the failed step, before close or unlink can overwrite the
// value.
std::string Reason(const std::string& step) { return step + ": " + std::strerror(errno); }


// Where the content goes: the path itself, or the regular file a symbolic link names.
struct Target {
  std::string path, folder, name;
  bool exists = false;
  mode_t mode = 0;
};

std::string Resolve(const std::string& path, Target* target) {
  if (path.empty() || path.back() == '/') return "no file name";
  target->path = path;
  struct stat link {};
  // A failing lstat is no error yet: the stat below tells a path that does not exist, which is
  // fine, from one that cannot be looked at.
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
      return Reason("a symbolic link whose file cannot be found");
    }
    target->path = resolved;
  }
  struct stat info {};
  if (stat(target->path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return "it is " + FileKindOf(info.st_mode) + ", not a file: left as it is";
    target->exists = true;
    target->mode = info.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Reason("cannot look at it");
  }
  const std::size_t slash = target->path.rfind('/');
  // "log" gives folder ".", "out/log" gives "out", and "/log" gives "/": with the slash at 0 one
  // character is kept, as an empty folder would name nothing.
  target->folder = slash == std::string::npos ? "." : target->path.substr(0, slash == 0 ? 1 : slash);
  target->name = slash == std::string::npos ? target->path : target->path.substr(slash + 1);
  return "";
}

// ".NAME.napwatch-PID-RANDOM": the writer's process id tells a leftover from a write in
// progress.
std::string TempPrefix(const Target& target) { return "." + target.name + ".napwatch-"; }

// The process id comes first because RemoveLeftovers reads it back; the counter keeps two threads
// of one process apart even if they draw the same random number.
std::string NewTempName(const Target& target) {
  static std::atomic<unsigned> counter{0};
  std::random_device entropy;
  return target.folder + "/" + TempPrefix(target) + std::to_string(getpid()) + "-" + std::to_string(entropy()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// Removes temporary files of earlier writes to this target whose process is gone.
void RemoveLeftovers(const Target& target) {
  DIR* folder = opendir(target.folder.c_str());
  if (folder == nullptr) return;
  const std::string prefix = TempPrefix(target);
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    // ".log.napwatch-812-5-0" gives 812 and stops at the dash. ".log.napwatch-lock" has no digits,
    // gives 0 and is left alone.
    if (pid <= 0 || end == nullptr || *end != '-') continue;
    // Signal 0 sends nothing and only asks whether the process exists. EPERM means that it does,
    // under another user, so ESRCH alone lets the file go.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still writing
    unlink((target.folder + "/" + name).c_str());
  }
  closedir(folder);
}

// A new temporary file beside the target; the kernel applies the umask, as for any new
// file, and no process-wide setting is touched.
int CreateTemp(const Target& target, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = NewTempName(target);
    // O_EXCL makes the open fail on a name that exists, a link included, so no other file is
    // opened or cut short.
    const int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::string CheckWritable(const std::string& path) {
  Target target;
  const std::string problem = Resolve(path, &target);
  if (!problem.empty()) return problem;
  std::string temp;
  const int fd = CreateTemp(target, &temp);
  if (fd < 0) return Reason("cannot create a file in its folder");
  close(fd);
  unlink(temp.c_str());
  return "";
}

std::string WriteFileAtomically(const std::string& path, const std::string& content) {
  Target target;
  const std::string problem = Resolve(path, &target);
  if (!problem.empty()) return problem;
  RemoveLeftovers(target);
  std::string temp;
  const int fd = CreateTemp(target, &temp);
  if (fd < 0) return Reason("cannot create a file in its folder");

  std::string failure;
  if (target.exists && fchmod(fd, target.mode) != 0) failure = Reason("cannot keep the file's mode");
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0 && failure.empty()) {
    const ssize_t written = write(fd, data, left);
    // An interrupted write has taken nothing, so the same bytes go again; a partial one moves data
    // and left on by what it took.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that returns 0 sets no errno, and Reason would name some older error.
      if (written == 0) errno = ENOSPC;
      failure = Reason("cannot write");
    } else {
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  // Must come before the rename: otherwise the new name could reach the disk ahead of the content,
  // and a power failure would leave an empty or partial file.
  if (failure.empty() && fsync(fd) != 0) failure = Reason("cannot flush to disk");
  if (close(fd) != 0 && failure.empty()) failure = Reason("cannot close");
  if (failure.empty() && rename(temp.c_str(), target.path.c_str()) != 0) failure = Reason("cannot replace the file");
  if (!failure.empty()) {
    unlink(temp.c_str());
    return failure;
  }
  // The rename is an entry of the folder: until the folder reaches the disk, a power
  // failure may bring back the old file or none.
  const int folder = open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Reason("cannot open its folder to flush it");
  // EINVAL is how a file system says that it cannot flush a folder, so it does not count as a
  // failure.
  if (fsync(folder) != 0 && errno != EINVAL) failure = Reason("cannot flush its folder to disk");
  close(folder);
  return failure;
}

std::FILE* OpenStream(const std::string& path) { return std::fopen(path.c_str(), "w"); }

}  // namespace report
