// tracefs in an instance of napwatch's own: instances/napwatch-PID under the tracefs
// mount, with its own buffer, clock and events. Nothing outside that folder is written,
// except a mount of tracefs where none was found (root only), which is undone at the end.
#include "platform/kernel_tracer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace platform {
namespace {

constexpr const char* kMountPoint = "/sys/kernel/tracing";
constexpr const char* kPrefix = "napwatch-";

std::string Failed(const std::string& call, const std::string& path, int error) {
  return call + " " + path + ": " + std::strerror(error);
}

// One write of the whole text; tracefs files take no seek.
bool WriteText(const std::string& path, const std::string& text, std::string* failure) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    *failure = Failed("open", path, errno);
    return false;
  }
  const ssize_t n = write(fd, text.data(), text.size());
  const int error = n < 0 ? errno : EIO;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    *failure = Failed("write", path, error);
    return false;
  }
  return true;
}

bool ReadText(const std::string& path, std::string* text, std::string* failure) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *failure = Failed("open", path, errno);
    return false;
  }
  text->clear();
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *failure = Failed("read", path, errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

// The addresses of the functions that wake a sleeper and a timerfd when their timer
// fires, so that only those expiries are recorded; "" where kallsyms hides them.
std::string ExpiryFilter() {
  std::ifstream symbols("/proc/kallsyms");
  std::string address, type, name, filter;
  while (symbols >> address >> type >> name) {
    std::string rest;
    std::getline(symbols, rest);  // a module's name
    if ((name == "hrtimer_wakeup" || name == "timerfd_tmrproc") && rest.empty() &&
        address.find_first_not_of('0') != std::string::npos) {
      filter += (filter.empty() ? "" : " || ") + std::string("function == 0x") + address;
    }
  }
  return filter;
}

// Instances of napwatch's whose process is gone: a crash stopped their recording (see the
// header); the folders go now.
void RemoveLeftovers(const std::string& instances) {
  DIR* dir = opendir(instances.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + std::strlen(kPrefix), &end, 10);
    if (end == nullptr || *end != '\0' || pid <= 0) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) rmdir((instances + "/" + name).c_str());
  }
  closedir(dir);
}

class PosixKernelTracer final : public TKernelTracer {
 public:
  ~PosixKernelTracer() override {
    std::string ignored;
    if (!dir_.empty()) WriteText(dir_ + "/tracing_on", "0", &ignored);
    if (freeBuffer_ >= 0) close(freeBuffer_);
    if (!dir_.empty()) rmdir(dir_.c_str());
    if (mounted_) umount2(kMountPoint, MNT_DETACH);
  }

  bool Open(std::string* why) {
    std::string root, shut;
    for (const char* candidate : {kMountPoint, "/sys/kernel/debug/tracing"}) {
      if (access((std::string(candidate) + "/instances").c_str(), F_OK) == 0) {
        root = candidate;
        break;
      }
      if (errno == EACCES && shut.empty()) shut = candidate;
    }
    // Mounted, but closed to this user (tracefs is root's alone by default): no mount helps.
    if (root.empty() && !shut.empty()) {
      *why = Failed("look into", shut, EACCES);
      return false;
    }
    if (root.empty()) {
      if (mount("nodev", kMountPoint, "tracefs", 0, nullptr) != 0) {
        *why = Failed("mount tracefs on", kMountPoint, errno);
        return false;
      }
      mounted_ = true;
      root = kMountPoint;
    }
    const std::string instances = root + "/instances";
    RemoveLeftovers(instances);
    const std::string dir = instances + "/" + kPrefix + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && rmdir(dir.c_str()) == 0 && mkdir(dir.c_str(), 0700) == 0)) {
      *why = Failed("mkdir", dir, errno);
      return false;
    }
    dir_ = dir;
    if (!WriteText(dir_ + "/tracing_on", "0", why) || !WriteText(dir_ + "/options/disable_on_free", "1", why)) return false;
    freeBuffer_ = open((dir_ + "/free_buffer").c_str(), O_WRONLY | O_CLOEXEC);
    if (freeBuffer_ < 0) {
      *why = Failed("open", dir_ + "/free_buffer", errno);
      return false;
    }
    // A buffer per CPU: room for some 50,000 events each, less on a machine of many CPUs.
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    const long kb = std::max(256L, std::min(4096L, 262144L / std::max(1L, cpus)));
    // Read once here: kallsyms is long, and Follow runs on the worker just before a run.
    expiry_ = ExpiryFilter();
    return WriteText(dir_ + "/trace_clock", "mono", why) && WriteText(dir_ + "/buffer_size_kb", std::to_string(kb), why);
  }

  void Follow() override {
    tid_ = static_cast<int>(syscall(SYS_gettid));
    failure_.clear();
    const std::string t = std::to_string(tid_);
    const std::pair<const char*, std::string> events[] = {
        {"sched/sched_switch", "prev_pid == " + t + " || next_pid == " + t},
        {"sched/sched_waking", "pid == " + t},
        {"timer/hrtimer_start", "common_pid == " + t},
        {"timer/hrtimer_expire_entry", expiry_.empty() ? "0" : expiry_},
    };
    bool ok = WriteText(dir_ + "/tracing_on", "0", &failure_);
    for (const auto& [event, filter] : events) {
      ok = ok && WriteText(dir_ + "/events/" + event + "/filter", filter, &failure_) &&
           WriteText(dir_ + "/events/" + event + "/enable", "1", &failure_);
    }
    ok = ok && WriteText(dir_ + "/trace", "", &failure_) && WriteText(dir_ + "/tracing_on", "1", &failure_);
  }

  std::string Events(std::int64_t fromNs, std::int64_t toNs, std::string* failure) override {
    std::string text;
    if (!failure_.empty()) {
      *failure = failure_;
      return "";
    }
    // Reading the trace file does not consume it, nor stop the recording.
    if (!ReadText(dir_ + "/trace", &text, failure)) return "";
    return TraceLinesBetween(text, fromNs, toNs);
  }

  TraceRecording Take() override {
    TraceRecording recording;
    recording.tid = tid_;
    recording.failure = failure_;
    std::string failure;
    if (!WriteText(dir_ + "/tracing_on", "0", &failure) || !ReadText(dir_ + "/trace", &recording.text, &failure)) {
      if (recording.failure.empty()) recording.failure = failure;
      return recording;
    }
    // Events written over before they were read.
    for (long cpu = 0;; ++cpu) {
      std::string stats;
      if (!ReadText(dir_ + "/per_cpu/cpu" + std::to_string(cpu) + "/stats", &stats, &failure)) break;
      const std::size_t at = stats.find("overrun: ");
      if (at != std::string::npos) recording.lost += std::strtoll(stats.c_str() + at + 9, nullptr, 10);
    }
    return recording;
  }

 private:
  std::string dir_;
  int freeBuffer_ = -1;
  bool mounted_ = false;
  int tid_ = -1;
  std::string expiry_;
  std::string failure_;
};

}  // namespace

std::unique_ptr<TKernelTracer> OpenKernelTracer(std::string* why) {
  auto tracer = std::make_unique<PosixKernelTracer>();
  if (!tracer->Open(why)) return nullptr;
  return tracer;
}

std::string KernelTracerAbsence() { return ""; }

}  // namespace platform
