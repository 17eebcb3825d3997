// Whole or nothing: a reader that reads the target while it is replaced again and again
// never sees a part, and a write that cannot be made leaves nothing behind.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "report/atomic_file.h"

namespace {

namespace fs = std::filesystem;

class AtomicFile : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("napwatch-atomic-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::size_t FilesInFolder() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++count;
    return count;
  }

  fs::path folder_;
};

// A document of about 400 kB whose first and last lines name the same version.
std::string Version(int n) {
  std::string text = "# begin " + std::to_string(n) + "\n";
  for (int line = 0; line < 8'000; ++line) text += "napwatch_line{n=\"" + std::to_string(line) + "\"} " + std::to_string(n) + "\n";
  return text + "# end " + std::to_string(n) + "\n";
}

TEST_F(AtomicFile, AReaderNeverSeesAPartialFileWhileTwentyWritesReplaceIt) {
  const std::string target = (folder_ / "napwatch.prom").string();
  ASSERT_EQ(report::WriteFileAtomically(target, Version(0)), "");
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0}, partial{0};
  std::thread reader([&] {
    while (writing.load()) {
#ifdef _WIN32
      // Windows cannot replace a file while it is open: a reader that never lets go
      // would starve the writer, so this one pauses between reads, as a collector does.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
#endif
      std::ifstream in(target, std::ios::binary);
      if (!in) continue;  // not there for an instant (Windows, during the replacement)
      std::stringstream text;
      text << in.rdbuf();
      const std::string content = text.str();
      const std::size_t firstEnd = content.find('\n');
      const std::string begin = content.substr(0, firstEnd);
      const std::string version = begin.size() > 8 ? begin.substr(8) : "?";
      if (content != Version(std::stoi(version == "?" ? "-1" : version))) ++partial;
      ++reads;
    }
  });
  // Twenty replacements, and on until the reader has read at least once while they go on
  // (a busy machine may start it late), but not for ever.
  std::string failures;
  for (int n = 1; n <= 20 || (reads.load() == 0 && n <= 5'000); ++n) failures += report::WriteFileAtomically(target, Version(n));
  writing.store(false);
  reader.join();
  EXPECT_EQ(failures, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(FilesInFolder(), 1u);  // no temporary file left
}

TEST_F(AtomicFile, AFailedWriteNamesTheStepAndLeavesNothingBehind) {
  // A folder that does not exist.
  const std::string reason = report::WriteFileAtomically((folder_ / "missing" / "napwatch.prom").string(), "x\n");
  EXPECT_NE(reason.find("cannot create a file in its folder"), std::string::npos) << reason;
  EXPECT_EQ(report::CheckWritable((folder_ / "missing" / "napwatch.prom").string()), reason);
  // A target that is a folder is refused before anything is written, and stays.
  fs::create_directories(folder_ / "napwatch.prom");
  const std::string folder = report::WriteFileAtomically((folder_ / "napwatch.prom").string(), "x\n");
  EXPECT_EQ(folder, "it is a folder, not a file: left as it is");
  EXPECT_EQ(report::CheckWritable((folder_ / "napwatch.prom").string()), folder);
  EXPECT_TRUE(fs::is_directory(folder_ / "napwatch.prom"));
  EXPECT_EQ(FilesInFolder(), 1u);  // the folder itself, and no temporary file
  EXPECT_EQ(report::WriteFileAtomically((folder_ / "").string(), "x\n"), "no file name");
  // A writable place is found writable, and the check leaves nothing there.
  EXPECT_EQ(report::CheckWritable((folder_ / "new.prom").string()), "");
  EXPECT_EQ(FilesInFolder(), 1u);
}

#ifndef _WIN32
}  // namespace

// Every call of umask in this program, counted, then passed on: the process-wide mask must
// not change under another thread's feet, so the writes may not call it at all.
std::atomic<int> gUmaskCalls{0};
extern "C" mode_t umask(mode_t mask) noexcept {
  ++gUmaskCalls;
  static const auto real = reinterpret_cast<mode_t (*)(mode_t)>(dlsym(RTLD_NEXT, "umask"));
  return real(mask);
}

namespace {

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(AtomicFile, APipeOrADeviceIsNeverReplaced) {
  const fs::path fifo = folder_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(report::WriteFileAtomically(fifo.string(), "x\n"), "it is a pipe, not a file: left as it is");
  EXPECT_EQ(report::CheckWritable(fifo.string()), "it is a pipe, not a file: left as it is");
  EXPECT_TRUE(fs::is_fifo(fifo));
  if (geteuid() == 0) {
    // As root, a rename would turn the device into a regular file: /dev/null's own numbers.
    const fs::path device = folder_ / "null";
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    EXPECT_EQ(report::WriteFileAtomically(device.string(), "x\n"), "it is a device, not a file: left as it is");
    EXPECT_TRUE(fs::is_character_file(device));
  }
  EXPECT_EQ(FilesInFolder(), geteuid() == 0 ? 2u : 1u);
}

TEST_F(AtomicFile, ALinkIsWrittenThroughAndStaysALink) {
  fs::create_directories(folder_ / "real");
  const fs::path file = folder_ / "real" / "napwatch.prom";
  std::ofstream(file) << "old\n";
  const fs::path link = folder_ / "napwatch.prom";
  fs::create_symlink(file, link);
  EXPECT_EQ(report::WriteFileAtomically(link.string(), "new\n"), "");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(file), "new\n");
  // A link to nothing is not followed into being.
  fs::create_symlink(folder_ / "nowhere" / "x", folder_ / "dangling");
  EXPECT_NE(report::WriteFileAtomically((folder_ / "dangling").string(), "x\n"), "");
  EXPECT_TRUE(fs::is_symlink(folder_ / "dangling"));
}

TEST_F(AtomicFile, AnExistingFileKeepsItsModeAndANewOneTakesTheUmaskUntouched) {
  const mode_t previous = umask(027);
  const fs::path kept = folder_ / "kept.prom";
  std::ofstream(kept) << "old\n";
  ASSERT_EQ(chmod(kept.c_str(), 0604), 0);
  gUmaskCalls = 0;
  EXPECT_EQ(report::CheckWritable(kept.string()), "");
  EXPECT_EQ(report::WriteFileAtomically(kept.string(), "new\n"), "");
  const fs::path fresh = folder_ / "fresh.prom";
  EXPECT_EQ(report::WriteFileAtomically(fresh.string(), "new\n"), "");
  EXPECT_EQ(gUmaskCalls.load(), 0);  // not even to read it and put it back
  const mode_t during = umask(previous);
  EXPECT_EQ(during, 027);  // nobody changed the process's mask meanwhile
  struct stat info {};
  ASSERT_EQ(stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(AtomicFile, LeftoversOfAKilledWriterGoAndAWriteInProgressStays) {
  // A process that has ended, as one killed mid-write has.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const fs::path leftover = folder_ / (".napwatch.prom.napwatch-" + std::to_string(gone) + "-1-0");
  const fs::path inProgress = folder_ / (".napwatch.prom.napwatch-" + std::to_string(getppid()) + "-1-0");
  const fs::path other = folder_ / (".other.prom.napwatch-" + std::to_string(gone) + "-1-0");
  for (const fs::path& p : {leftover, inProgress, other}) std::ofstream(p) << "part";
  EXPECT_EQ(report::WriteFileAtomically((folder_ / "napwatch.prom").string(), "x\n"), "");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(inProgress));
  EXPECT_TRUE(fs::exists(other));  // another target's
}
#endif

}  // namespace
