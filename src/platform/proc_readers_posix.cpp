// The files of /proc and /sys that the POSIX probe reads, and the text in them.
#include "platform/proc_readers_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

// Walks the text line by line and adds a row's number only after a number has been found for every
// column. With columns 4 and column 2, "LOC: 10 20 30 40" adds 30, while "ERR: 0" stops after one
// number and adds nothing. If row is "LOC", *rowCount becomes 30 as well; it stays -1 when no
// counted row has that label.
void SumCpuColumn(const char* text, std::size_t length, int column, int columns, const std::string& row,
                  std::int64_t* total, std::int64_t* rowCount) {
  *total = 0;
  *rowCount = -1;
  const char* end = text + length;
  for (const char* p = text; p < end;) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (eol == nullptr) eol = end;
    const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(eol - p)));
    if (colon != nullptr) {
      // A row counts only with a number for every CPU (ERR and MIS have one in all).
      const char* q = colon + 1;
      int found = 0;
      std::int64_t value = 0;
      // Ends after columns numbers, so a description behind the counts is not read, even one that
      // starts with a digit.
      while (found < columns) {
        while (q < eol && *q == ' ') ++q;
        if (q == eol || *q < '0' || *q > '9') break;
        std::int64_t n = 0;
        while (q < eol && *q >= '0' && *q <= '9') n = n * 10 + (*q++ - '0');
        if (found == column) value = n;
        ++found;
      }
      if (found == columns) {
        *total += value;
        // The label, right-aligned under the header: "LOC:" or "  LOC:" on a wide table.
        const char* label = p;
        while (label < colon && *label == ' ') ++label;
        // The length is compared as well as the bytes, so a label that merely begins with row's
        // text does not match.
        if (!row.empty() && static_cast<std::size_t>(colon - label) == row.size() &&
            std::memcmp(label, row.data(), row.size()) == 0) {
          *rowCount = value;
        }
      }
    }
    p = eol + 1;
  }
}

std::int64_t RunningInLoadavg(const char* text, std::size_t length) {
  // "0.95 1.71 1.46 2/223 3401": the fourth field's first number.
  const char* end = text + length;
  const char* p = text;
  for (int field = 0; field < 3; ++field) {
    while (p < end && *p != ' ') ++p;
    while (p < end && *p == ' ') ++p;
  }
  std::int64_t running = 0;
  const char* digits = p;
  while (p < end && *p >= '0' && *p <= '9') running = running * 10 + (*p++ - '0');
  // The slash must follow the digits: a text cut off inside the number gives -1 rather than a
  // smaller count. The example above gives 2.
  return p > digits && p < end && *p == '/' ? running : -1;
}

// Adds up the ranges of a kernel CPU list: "0-3,8" gives 4 and then 1, so 5. A newline ends the
// list as the terminator does. An empty list, a reversed range or a stray character gives -1.
int CountCpuList(const std::string& list) {
  int count = 0;
  const char* p = list.c_str();
  while (*p != '\0' && *p != '\n') {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    if (end == p || first < 0) return -1;
    long last = first;
    p = end;
    if (*p == '-') {
      last = std::strtol(p + 1, &end, 10);
      if (end == p + 1 || last < first) return -1;
      p = end;
    }
    count += static_cast<int>(last - first + 1);
    if (*p == ',') {
      ++p;
    } else if (*p != '\0' && *p != '\n') {
      return -1;
    }
  }
  return count > 0 ? count : -1;
}

// The skew between neighbouring CPUs is half a tick period shared out over the possible CPUs:
// 4,000,000 ns and "0-7" give 2,000,000 / 8 = 250,000 ns. It is 0 when the option is off or
// absent, or when the CPU list cannot be parsed.
std::int64_t TickSkewPerCpuNs(const std::string& cmdline, const std::string& possible, std::int64_t periodNs) {
  bool skew = false;
  for (std::size_t at = cmdline.find("skew_tick="); at != std::string::npos; at = cmdline.find("skew_tick=", at + 10)) {
    // Counts only at the start of a parameter, so a longer name ending in the same letters is
    // passed over. The last occurrence wins. The 10 is the length of "skew_tick=".
    if (at == 0 || cmdline[at - 1] == ' ') skew = std::atoi(cmdline.c_str() + at + 10) != 0;
  }
  const int cpus = CountCpuList(possible);
  return skew && cpus > 0 ? (periodNs / 2) / cpus : 0;
}

// The error number comes by value, so building the text cannot change the one reported.
std::string Why(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

long ReadWhole(int fd, char* buffer, std::size_t size) {
  std::size_t used = 0;
  while (used < size) {
    // pread takes its own offset and leaves the descriptor's position alone, so the next call
    // starts at the beginning again without a seek.
    const ssize_t n = pread(fd, buffer + used, size - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Only a read of 0 bytes marks the end, as a read may return less than was asked. A file that
    // fills the buffer exactly therefore counts as not fitting.
    if (n == 0) return static_cast<long>(used);
    used += static_cast<std::size_t>(n);
  }
  return -1;  // did not fit: a partial table would not add up
}

std::int64_t LeadingNumber(const char* text, const char* end) {
  while (text < end && (*text == ' ' || *text == '\t')) ++text;
  // No sign is accepted, so "-1" in a file also comes back as -1, the value for no number.
  if (text == end || *text < '0' || *text > '9') return -1;
  std::int64_t value = 0;
  while (text < end && *text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
  return value;
}

std::int64_t ReadNumberFile(int fd) {
  char text[32];
  const long length = ReadWhole(fd, text, sizeof text);
  return length <= 0 ? -1 : LeadingNumber(text, text + length);
}

// Opens the table and learns from its header which column belongs to which CPU; Total depends on
// both. With "CPU0 CPU2 CPU3" the map becomes 0, -1, 1, 2: CPU1 is offline and has no column.
// After a failure the descriptor may still be open, and the destructor closes it.
std::string TCpuColumns::Open(const char* path, const char* row) {
  row_ = row == nullptr ? "" : row;
  fd_ = open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return Why(path, errno);
  // Room for the table to grow (new interrupt lines) without a reallocation later.
  buffer_.resize(256 * 1024);
  const long length = ReadWhole(fd_, buffer_.data(), buffer_.size());
  if (length <= 0) return Why(path, length < 0 ? errno : ENODATA);
  // The first line names the columns: "CPU0 CPU1 ...", online CPUs only.
  const char* p = buffer_.data();
  const char* end = p + length;
  const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  if (eol == nullptr) return std::string(path) + ": no header line";
  int column = 0;
  for (const char* q = p; q + 3 < eol; ++q) {
    if (q[0] == 'C' && q[1] == 'P' && q[2] == 'U') {
      const std::int64_t cpu = LeadingNumber(q + 3, eol);
      // The bound keeps an odd header from growing the map beyond 65536 entries.
      if (cpu >= 0 && cpu < 65536) {
        if (columnOfCpu_.size() <= static_cast<std::size_t>(cpu)) columnOfCpu_.resize(static_cast<std::size_t>(cpu) + 1, -1);
        columnOfCpu_[static_cast<std::size_t>(cpu)] = column++;
      }
    }
  }
  columns_ = column;
  if (columns_ == 0) return std::string(path) + ": no CPU columns";
  return {};
}

// Reads the table afresh into the buffer that Open sized, so a reading allocates nothing. The
// result is a running total; a caller takes the difference of two.
std::int64_t TCpuColumns::Total(int cpu, std::int64_t* rowCount) {
  // Set before the early returns, so that a failed reading leaves -1 here too.
  if (rowCount != nullptr) *rowCount = -1;
  if (fd_ < 0 || cpu < 0 || static_cast<std::size_t>(cpu) >= columnOfCpu_.size()) return -1;
  const int wanted = columnOfCpu_[static_cast<std::size_t>(cpu)];
  if (wanted < 0) return -1;
  const long length = ReadWhole(fd_, buffer_.data(), buffer_.size());
  if (length <= 0) return -1;
  const char* p = buffer_.data();
  const char* end = p + length;
  // Skips the header line, which holds names and no counts.
  p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  if (p == nullptr) return -1;
  std::int64_t total = 0, named = -1;
  SumCpuColumn(p + 1, static_cast<std::size_t>(end - p - 1), wanted, columns_, row_, &total, &named);
  if (rowCount != nullptr) *rowCount = named;
  return total;
}

TCpuColumns::~TCpuColumns() {
  if (fd_ >= 0) close(fd_);
}

// The newline stays in the result; CountCpuList stops at it. A file that cannot be read gives an
// empty string, which TickSkewPerCpuNs turns into a skew of 0.
std::string FirstLine(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return {};
  char text[4096] = {};
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  return read ? std::string(text) : std::string();
}

std::int64_t ThisKernelsTickSkewNs(const std::string& root, std::int64_t periodNs) {
  return TickSkewPerCpuNs(FirstLine(root + "/proc/cmdline"), FirstLine(root + "/sys/devices/system/cpu/possible"),
                          periodNs);
}

// Looks through the mount table for the first cgroup v1 mount that carries cpuacct and shows the
// hierarchy's own root. The sample line below gives below +
// "/sys/fs/cgroup/cpuacct/cpuacct.usage_percpu".
std::string CpuacctUsagePath(const std::string& below) {
  std::FILE* file = std::fopen((below + "/proc/self/mountinfo").c_str(), "re");
  if (file == nullptr) return {};
  char line[4096];
  std::string found;
  while (found.empty() && std::fgets(line, sizeof line, file) != nullptr) {
    // "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct"
    char root[1024], point[1024], type[64], source[256], options[1024];
    // The number of optional fields before the dash varies, so the type, source and options are
    // found from the dash and not by counting from the start.
    const char* dash = std::strstr(line, " - ");
    if (dash == nullptr || std::sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) != 2 ||
        std::sscanf(dash + 3, "%63s %255s %1023s", type, source, options) != 3) {
      continue;
    }
    // A backslash means that mountinfo has escaped a character, such as a space as \040. The path
    // would not open as written, so the mount is passed over.
    if (std::strcmp(type, "cgroup") != 0 || std::strcmp(root, "/") != 0 || std::strchr(point, '\\') != nullptr) continue;
    // strtok_r: a probe on each CPU reads this at once, and strtok's place is the process's.
    char* rest = nullptr;
    for (char* option = strtok_r(options, ",", &rest); option != nullptr; option = strtok_r(nullptr, ",", &rest)) {
      // Compares whole options, so "cpu,cpuacct" matches at its second entry and "cpu" alone does
      // not.
      if (std::strcmp(option, "cpuacct") == 0) found = below + point + "/cpuacct.usage_percpu";
    }
  }
  std::fclose(file);
  return found;
}

}  // namespace platform
