#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/file_kind_posix.h"

namespace platform {
namespace {

std::string Reason(const std::string& step) { return step + ": " + std::strerror(errno); }


// Where the content goes: the path itself, or the regular file a symbolic link names.
struct Target {
  std::string path, folder, name;
  bool exists = false;
  bool keepMode = false;  // an existing file of this user's own
  mode_t mode = 0;
};

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// Why the link at path must not be followed, or "": a link in a folder that every user may
// write to and that keeps each user's files their own (sticky, as /tmp) is followed only
// if it is this user's or the folder owner's. It is the rule the kernel applies with
// fs.protected_symlinks, kept here whatever the setting, so that another user's link
// cannot send the output over a file of this user's choosing.
// Whether what path names (owned by owner) lies in such a folder and is neither this user's
// nor the folder owner's.
bool OthersInSharedFolder(const std::string& path, uid_t owner) {
  struct stat info {};
  if (stat(FolderOf(path).c_str(), &info) != 0) return false;
  const bool shared = (info.st_mode & S_ISVTX) != 0 && (info.st_mode & S_IWOTH) != 0;
  return shared && owner != geteuid() && owner != info.st_uid;
}

std::string LinkRefused(const std::string& path, const struct stat& link) {
  if (!OthersInSharedFolder(path, link.st_uid)) return "";
  return "a symbolic link that another user made in " + FolderOf(path) +
         ", a folder every user may write to: not followed, as the kernel's protected_symlinks would not";
}

// Why the regular file at path must not be written over, or "": another user's file in
// such a folder may be one planted for this user to fill, and whose mode it would keep. It
// is the rule the kernel applies with fs.protected_regular, kept here whatever the setting.
std::string PlantedRefused(const std::string& path, const struct stat& file) {
  if (!OthersInSharedFolder(path, file.st_uid)) return "";
  return "a file that another user owns in " + FolderOf(path) +
         ", a folder every user may write to: not written over, as the kernel's protected_regular would not";
}

// Why the regular file at path cannot be replaced by this user, or "": in a sticky folder
// only the file's owner, the folder's owner or a process that may act as any owner may
// rename over it. Found out before measuring, not at the end's rename.
std::string StickyRefused(const std::string& path, const struct stat& file) {
  struct stat folder {};
  if (stat(FolderOf(path).c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0) return "";
  if (geteuid() == 0 || file.st_uid == geteuid() || folder.st_uid == geteuid()) return "";
  return "a file that another user owns in " + FolderOf(path) + ", a sticky folder: only its owner may replace it";
}

// Every link on the way to the file, as the path names it and then link by link to the
// end: each must be one this user may follow.
std::string CheckLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    for (std::size_t end = current.find('/', 1); ; end = current.find('/', end + 1)) {
      const std::string prefix = current.substr(0, end);
      struct stat link {};
      if (!prefix.empty() && lstat(prefix.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        const std::string refused = LinkRefused(prefix, link);
        if (!refused.empty()) return refused;
      }
      if (end == std::string::npos) break;
    }
    struct stat last {};
    if (lstat(current.c_str(), &last) != 0 || !S_ISLNK(last.st_mode)) return "";
    char named[PATH_MAX];
    const ssize_t length = readlink(current.c_str(), named, sizeof named - 1);
    if (length < 0) return "";
    named[length] = '\0';
    current = named[0] == '/' ? std::string(named) : FolderOf(current) + "/" + named;
  }
  return "";
}

std::string Resolve(const std::string& path, Target* target) {
  if (path.empty() || path.back() == '/') return "no file name";
  target->path = path;
  struct stat link {};
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    const std::string refused = CheckLinks(path);
    if (!refused.empty()) return refused;
    // The file the kernel itself reaches, under its own rules for links.
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return Reason("a symbolic link whose file cannot be reached");
    char resolved[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(self.c_str(), resolved, sizeof resolved - 1);
    close(fd);
    if (length > 0) {
      resolved[length] = '\0';
      target->path = resolved;
    } else if (realpath(path.c_str(), resolved) != nullptr) {
      target->path = resolved;  // no /proc: the same walk done here
    } else {
      return Reason("a symbolic link whose file cannot be found");
    }
  } else {
    const std::string refused = CheckLinks(path);
    if (!refused.empty()) return refused;
  }
  struct stat info {};
  if (stat(target->path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return "it is " + FileKindOf(info.st_mode) + ", not a file: left as it is";
    std::string refused = PlantedRefused(target->path, info);
    if (refused.empty()) refused = StickyRefused(target->path, info);
    if (!refused.empty()) return refused;
    target->exists = true;
    // Only this user's own file gives its mode, and never its set-user or set-group bit:
    // another's (0666, 6777) would leave the written file open to them, or run as this user.
    target->keepMode = info.st_uid == geteuid();
    target->mode = info.st_mode & 0777;
  } else if (errno != ENOENT) {
    return Reason("cannot look at it");
  }
  target->folder = FolderOf(target->path);
  const std::size_t slash = target->path.rfind('/');
  target->name = slash == std::string::npos ? target->path : target->path.substr(slash + 1);
  return "";
}

// ".NAME.napwatch-PID-RANDOM": the writer's process id tells a leftover from a write in
// progress.
// A name of up to 255 bytes keeps room for the rest: only its first 160 bytes go into the
// prefix (a name cut inside a character is no matter to the file system).
std::string TempPrefix(const Target& target) { return "." + target.name.substr(0, 160) + ".napwatch-"; }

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
    if (pid <= 0 || end == nullptr || *end != '-') continue;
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
  if (target.keepMode && fchmod(fd, target.mode) != 0) failure = Reason("cannot keep the file's mode");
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
  if (failure.empty() && rename(temp.c_str(), target.path.c_str()) != 0) failure = Reason("cannot replace the file");
  if (!failure.empty()) {
    unlink(temp.c_str());
    return failure;
  }
  // The rename is an entry of the folder: until the folder reaches the disk, a power
  // failure may bring back the old file or none.
  const int folder = open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Reason("cannot open its folder to flush it");
  if (fsync(folder) != 0 && errno != EINVAL) failure = Reason("cannot flush its folder to disk");
  close(folder);
  return failure;
}

namespace {

// Whether folder is this user's own and closed to everyone else: a directory, not a link,
// owned by this user, with no access for group or others. Creates it if it is missing.
// cannotCreate, where given, is set to mkdir's error when the folder could not be made.
std::string OwnFolder(const std::string& folder, int* cannotCreate = nullptr) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (cannotCreate != nullptr) *cannotCreate = errno;
    return Reason("cannot create " + folder);
  }
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return Reason("cannot look at " + folder);
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    return folder + " is not a folder of this user's alone: claims on files are not kept there";
  }
  return "";
}

// Where this user's claims are kept: a folder no other user may write to or read, so no
// other user can hold a claim of this user's, nor see which files it writes. One place for
// every process of the user, whatever its environment, so that every two of them meet:
// root's in /run (where a service's unit makes it, RuntimeDirectory=napwatch), every other
// user's in /tmp, as a terminal multiplexer keeps its sockets. Where /run is closed to a
// sandboxed root, /tmp.
std::string ClaimsFolder(std::string* folder) {
  if (geteuid() == 0) {
    *folder = "/run/napwatch";
    int error = 0;
    const std::string why = OwnFolder(*folder, &error);
    if (why.empty() || (error != EROFS && error != EACCES && error != EPERM && error != ENOENT)) return why;
  }
  *folder = "/tmp/napwatch-" + std::to_string(geteuid());
  return OwnFolder(*folder);
}

// The process that holds a lock on the file open as fd (from the kernel's /proc/locks),
// or 0 where it cannot be told.
pid_t LockHolder(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return 0;
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  char line[256];
  pid_t holder = 0;
  while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" first.
    char kind[16] = {}, access[16] = {};
    long pid = 0;
    unsigned devMajor = 0, devMinor = 0;
    unsigned long long inode = 0;
    if (std::strstr(line, "->") != nullptr) continue;
    if (std::sscanf(line, "%*d: %15s %*s %15s %ld %x:%x:%llu", kind, access, &pid, &devMajor, &devMinor, &inode) != 6) continue;
    if (std::strcmp(kind, "FLOCK") == 0 && inode == info.st_ino && devMajor == major(info.st_dev) &&
        devMinor == minor(info.st_dev) && pid > 0) {
      holder = static_cast<pid_t>(pid);
    }
  }
  std::fclose(locks);
  return holder;
}

// "another napwatch-cli (process 1234)": the holder as the system names it.
std::string HolderText(pid_t pid) {
  if (pid == 0) return "another process";
  std::string name;
  if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, comm) != nullptr) name = text;
    std::fclose(comm);
  }
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return "another " + (name.empty() ? std::string("process") : name) + " (process " + std::to_string(pid) + ")";
}

}  // namespace

std::string TFileClaim::Take(const std::string& path) {
  Target target;
  const std::string problem = Resolve(path, &target);
  if (!problem.empty()) return problem;
  // A file is its folder (device and inode, whatever the name it is reached by) and its
  // name in it, kept whole: two files never share a claim, and one file always does.
  struct stat folderInfo {};
  if (stat(target.folder.c_str(), &folderInfo) != 0) return Reason("cannot create a file in its folder");
  std::string claims;
  if (std::string why = ClaimsFolder(&claims); !why.empty()) return why;
  folder_ = claims + "/" + std::to_string(static_cast<unsigned long long>(folderInfo.st_dev)) + "-" +
            std::to_string(static_cast<unsigned long long>(folderInfo.st_ino));
  lockPath_ = folder_ + "/" + target.name;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (std::string why = OwnFolder(folder_); !why.empty()) return why;
    const int fd = open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) continue;  // the folder went with another claim's end
    if (fd < 0) return Reason("cannot create the lock file " + lockPath_);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      const pid_t holder = error == EWOULDBLOCK ? LockHolder(fd) : 0;
      close(fd);
      if (error != EWOULDBLOCK) {
        errno = error;
        return Reason("cannot lock " + lockPath_);
      }
      if (holder == getpid()) return "this command names it for two of its outputs; each would lose the other";
      return HolderText(holder) + " is writing it; two programs writing one file would each lose the other's result";
    }
    // The file may have been removed by a holder that ended between our open and our
    // lock: the claim holds only on the file that is there now.
    struct stat held {}, there {};
    if (fstat(fd, &held) == 0 && stat(lockPath_.c_str(), &there) == 0 && held.st_ino == there.st_ino &&
        held.st_dev == there.st_dev) {
      fd_ = fd;
      return "";
    }
    close(fd);
  }
  return "cannot lock " + lockPath_ + ": it keeps being replaced";
}

TFileClaim::~TFileClaim() {
  if (fd_ < 0) return;
  unlink(lockPath_.c_str());
  close(fd_);
  rmdir(folder_.c_str());  // only if no other claim in the same folder holds
}

bool EndAtLastWholeLine(std::FILE* stream, std::uint64_t* lines) {
  const int fd = fileno(stream);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  __fpurge(stream);  // what never reached the file must not reach it later, past the cut
  // The stream only writes: the same file opened again to read it.
  const int reader = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return false;
  // The lines whole on disk: up to the last newline; counted from the start.
  char buffer[1 << 16];
  std::uint64_t count = 0;
  off_t wholeTo = 0;
  for (off_t at = 0; at < info.st_size;) {
    const ssize_t got = pread(reader, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(reader);
      return false;
    }
    for (ssize_t k = 0; k < got; ++k) {
      if (buffer[k] != '\n') continue;
      ++count;
      wholeTo = at + k + 1;
    }
    at += got;
  }
  close(reader);
  if (wholeTo < info.st_size && ftruncate(fd, wholeTo) != 0) return false;
  *lines = count;
  return true;
}

bool IsOtherThanAFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

std::FILE* OpenStream(const std::string& path, std::string* why) {
  *why = CheckLinks(path);
  if (!why->empty()) return nullptr;
  struct stat existing {};
  if (stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    *why = PlantedRefused(path, existing);
    if (!why->empty()) return nullptr;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    *why = errno == ENXIO ? "a FIFO that nothing reads: it would hold the watch before it measures"
                          : std::string(std::strerror(errno));
    return nullptr;
  }
  struct stat info {};
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &info) != 0 || (S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *why = std::strerror(errno);
    close(fd);
    return nullptr;
  }
  std::FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    *why = std::strerror(errno);
    close(fd);
  }
  return stream;
}

}  // namespace platform
