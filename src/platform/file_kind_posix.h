// What a path is when it is not a regular file, in the words the messages use.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

inline std::string FileKindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace platform
