// Preloaded into napwatch-cli by the tests: makes one system call fail, the one that
// NAPWATCH_FAIL names: clock_gettime or clock_nanosleep on CLOCK_MONOTONIC, or
// timerfd_settime, with EINVAL, as a broken clock or kernel would; fsync-file, fsync-folder
// or rename with EIO, as a failing disk would; open-schedstat refuses to open the thread's
// schedstat file with EACCES, as a kernel that hides it would; pthread_create-2 makes the
// process's second thread fail to start with EAGAIN, as a thread limit would. NAPWATCH_RELEASE, where set,
// is the kernel release that uname reports, as a hostile or broken build could name it.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>

extern "C" {

__attribute__((visibility("default"))) int uname(struct utsname* name) {
  static int (*real)(struct utsname*);
  if (real == nullptr) real = reinterpret_cast<int (*)(struct utsname*)>(dlsym(RTLD_NEXT, "uname"));
  const int rc = real(name);
  const char* release = getenv("NAPWATCH_RELEASE");
  if (rc == 0 && release != nullptr) {
    strncpy(name->release, release, sizeof name->release - 1);
    name->release[sizeof name->release - 1] = '\0';
  }
  return rc;
}

static int Failing(const char* call) {
  const char* which = getenv("NAPWATCH_FAIL");
  return which != nullptr && strcmp(which, call) == 0;
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                          void* (*body)(void*), void* argument) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static int started = 0;
  if (Failing("pthread_create-2") && __atomic_add_fetch(&started, 1, __ATOMIC_SEQ_CST) == 2) return EAGAIN;
  if (real == nullptr) {
    real = reinterpret_cast<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
        dlsym(RTLD_NEXT, "pthread_create"));
  }
  return real(thread, attributes, body, argument);
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec* now) {
  static int (*real)(clockid_t, struct timespec*);
  if (clock == CLOCK_MONOTONIC && Failing("clock_gettime")) {
    errno = EINVAL;
    return -1;
  }
  if (real == nullptr) real = reinterpret_cast<int (*)(clockid_t, struct timespec*)>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real(clock, now);
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remain) {
  static int (*real)(clockid_t, int, const struct timespec*, struct timespec*);
  if (clock == CLOCK_MONOTONIC && Failing("clock_nanosleep")) return EINVAL;
  if (real == nullptr) {
    real = reinterpret_cast<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  }
  return real(clock, flags, request, remain);
}

__attribute__((visibility("default"))) int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
  static int (*real)(int, int, const struct itimerspec*, struct itimerspec*);
  if (Failing("timerfd_settime")) {
    errno = EINVAL;
    return -1;
  }
  if (real == nullptr) real = reinterpret_cast<int (*)(int, int, const struct itimerspec*, struct itimerspec*)>(dlsym(RTLD_NEXT, "timerfd_settime"));
  return real(fd, flags, value, old);
}

__attribute__((visibility("default"))) int fsync(int fd) {
  static int (*real)(int);
  struct stat info {};
  if (fstat(fd, &info) == 0 &&
      ((S_ISDIR(info.st_mode) && Failing("fsync-folder")) || (S_ISREG(info.st_mode) && Failing("fsync-file")))) {
    errno = EIO;
    return -1;
  }
  if (real == nullptr) real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (Failing("rename")) {
    errno = EIO;
    return -1;
  }
  if (real == nullptr) real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

static int RefusedOpen(const char* path) {
  return path != nullptr && strcmp(path, "/proc/thread-self/schedstat") == 0 && Failing("open-schedstat");
}

// open and open64 are the same call on 64-bit glibc, but either name may be bound.
#define NAPWATCH_OPEN(name)                                                                    \
  __attribute__((visibility("default"))) int name(const char* path, int flags, ...) {          \
    static int (*real)(const char*, int, ...);                                                 \
    mode_t mode = 0;                                                                           \
    if (flags & (O_CREAT | O_TMPFILE)) {                                                       \
      va_list args;                                                                            \
      va_start(args, flags);                                                                   \
      mode = va_arg(args, mode_t);                                                             \
      va_end(args);                                                                            \
    }                                                                                          \
    if (RefusedOpen(path)) {                                                                   \
      errno = EACCES;                                                                          \
      return -1;                                                                               \
    }                                                                                          \
    if (real == nullptr) real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, #name)); \
    return real(path, flags, mode);                                                            \
  }
NAPWATCH_OPEN(open)
NAPWATCH_OPEN(open64)

}  // extern "C"
