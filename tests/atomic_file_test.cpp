// Whole or nothing: a reader that reads the target while it is replaced again and again
// never sees a part, and a write that cannot be made leaves nothing behind.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif
#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"

namespace {

namespace fs = std::filesystem;

class AtomicFile : public testing::Test {
 protected:
  void SetUp() override {
    // A name of this run's own: another run of the tests on the machine (another clone, a
    // CI beside a developer) must not remove or fill this one's folder.
    folder_ = fs::temp_directory_path() / ("napwatch-atomic-" + std::to_string(std::random_device()()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::size_t FilesInFolder() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++count;
    return count;
  }

  std::string Listing() const {
    std::string names;
    for (const auto& entry : fs::directory_iterator(folder_)) names += entry.path().filename().string() + "\n";
    return names;
  }

  fs::path folder_;
};

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A document of about 400 kB whose first and last lines name the same version.
std::string Version(int n) {
  std::string text = "# begin " + std::to_string(n) + "\n";
  for (int line = 0; line < 8'000; ++line) text += "napwatch_line{n=\"" + std::to_string(line) + "\"} " + std::to_string(n) + "\n";
  return text + "# end " + std::to_string(n) + "\n";
}

TEST_F(AtomicFile, AReaderNeverSeesAPartialFileWhileTwentyWritesReplaceIt) {
  const std::string target = (folder_ / "napwatch.prom").string();
  ASSERT_EQ(platform::WriteFileAtomically(target, Version(0)), "");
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
  for (int n = 1; n <= 20 || (reads.load() == 0 && n <= 5'000); ++n) failures += platform::WriteFileAtomically(target, Version(n));
  writing.store(false);
  reader.join();
  EXPECT_EQ(failures, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(FilesInFolder(), 1u) << Listing();  // no temporary file left
}

TEST_F(AtomicFile, AFailedWriteNamesTheStepAndLeavesNothingBehind) {
  // A folder that does not exist.
  const std::string reason = platform::WriteFileAtomically((folder_ / "missing" / "napwatch.prom").string(), "x\n");
  EXPECT_NE(reason.find("cannot create a file in its folder"), std::string::npos) << reason;
  EXPECT_EQ(platform::CheckWritable((folder_ / "missing" / "napwatch.prom").string()), reason);
  // A target that is a folder is refused before anything is written, and stays.
  fs::create_directories(folder_ / "napwatch.prom");
  const std::string folder = platform::WriteFileAtomically((folder_ / "napwatch.prom").string(), "x\n");
  EXPECT_EQ(folder, "it is a folder, not a file: left as it is");
  EXPECT_EQ(platform::CheckWritable((folder_ / "napwatch.prom").string()), folder);
  EXPECT_TRUE(fs::is_directory(folder_ / "napwatch.prom"));
  EXPECT_EQ(FilesInFolder(), 1u);  // the folder itself, and no temporary file
  EXPECT_EQ(platform::WriteFileAtomically((folder_ / "").string(), "x\n"), "no file name");
  // A writable place is found writable, and the check leaves nothing there.
  EXPECT_EQ(platform::CheckWritable((folder_ / "new.prom").string()), "");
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

TEST_F(AtomicFile, APipeOrADeviceIsNeverReplaced) {
  const fs::path fifo = folder_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(platform::WriteFileAtomically(fifo.string(), "x\n"), "it is a pipe, not a file: left as it is");
  EXPECT_EQ(platform::CheckWritable(fifo.string()), "it is a pipe, not a file: left as it is");
  EXPECT_TRUE(fs::is_fifo(fifo));
  if (geteuid() == 0) {
    // As root, a rename would turn the device into a regular file: /dev/null's own numbers.
    const fs::path device = folder_ / "null";
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    EXPECT_EQ(platform::WriteFileAtomically(device.string(), "x\n"), "it is a device, not a file: left as it is");
    EXPECT_TRUE(fs::is_character_file(device));
  }
  EXPECT_EQ(FilesInFolder(), geteuid() == 0 ? 2u : 1u);
}

#ifndef _WIN32
// A pipe that something reads takes a stream (--raw), and takes all of it however slowly
// it is read: the stream blocks while the pipe is full, as a file's writes would, rather
// than failing once its 64 KiB are taken.
TEST_F(AtomicFile, AStreamToAPipeThatIsReadSlowlyLosesNothing) {
  const fs::path fifo = folder_ / "raw";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK), 0);
  std::string why;
  std::FILE* stream = platform::OpenStream(fifo.string(), &why);
  ASSERT_NE(stream, nullptr) << why;
  std::size_t received = 0;
  std::thread slow([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char chunk[4096];
    long n = 0;
    while ((n = read(reader, chunk, sizeof chunk)) > 0) received += static_cast<std::size_t>(n);
  });
  const std::string line(1023, 'x');
  std::size_t written = 0;
  for (int k = 0; k < 1024; ++k) {
    written += std::fwrite(line.data(), 1, line.size(), stream);
    written += std::fwrite("\n", 1, 1, stream);
  }
  EXPECT_EQ(std::fflush(stream), 0) << std::strerror(errno);
  EXPECT_EQ(std::fclose(stream), 0);
  slow.join();
  close(reader);
  EXPECT_EQ(written, std::size_t{1024 * 1024});
  EXPECT_EQ(received, std::size_t{1024 * 1024});
}
#endif

TEST_F(AtomicFile, ALinkIsWrittenThroughAndStaysALink) {
  fs::create_directories(folder_ / "real");
  const fs::path file = folder_ / "real" / "napwatch.prom";
  std::ofstream(file) << "old\n";
  const fs::path link = folder_ / "napwatch.prom";
  fs::create_symlink(file, link);
  EXPECT_EQ(platform::WriteFileAtomically(link.string(), "new\n"), "");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(file), "new\n");
  // A link to nothing is not followed into being.
  fs::create_symlink(folder_ / "nowhere" / "x", folder_ / "dangling");
  EXPECT_NE(platform::WriteFileAtomically((folder_ / "dangling").string(), "x\n"), "");
  EXPECT_TRUE(fs::is_symlink(folder_ / "dangling"));
}

#ifndef _WIN32
// Another user's link in a folder that all may write to and that sticks to its owners (as
// /tmp) must not send the output over a file of that user's choosing: refused as the kernel
// refuses it with fs.protected_symlinks, whatever that setting is, and only there. As root,
// who can give a link to another user, with the setting off and on (restored after).
TEST_F(AtomicFile, AnotherUsersLinkInASharedStickyFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const fs::path setting = "/proc/sys/fs/protected_symlinks";
  const std::string found = Read(setting);
  std::vector<std::string> values = {found};
  if (std::ofstream(setting) << (found == "1\n" ? "0" : "1")) values.push_back(Read(setting));
  struct Restore {
    fs::path setting;
    std::string value;
    ~Restore() { std::ofstream(setting) << value; }
  } restore{setting, found};
  constexpr uid_t kOther = 65534;
  for (const std::string& value : values) {
    std::ofstream(setting) << value;
    SCOPED_TRACE("fs.protected_symlinks = " + value);
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "sticky");
    fs::create_directories(folder_ / "shared");
    ASSERT_EQ(chmod((folder_ / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(chmod((folder_ / "shared").c_str(), 0777), 0);
    // Sticky but writable by its owner alone; and sticky and shared, but the other user's own.
    fs::create_directories(folder_ / "sticky-own");
    ASSERT_EQ(chmod((folder_ / "sticky-own").c_str(), 01755), 0);
    fs::create_directories(folder_ / "theirs");
    ASSERT_EQ(chmod((folder_ / "theirs").c_str(), 01777), 0);
    ASSERT_EQ(chown((folder_ / "theirs").c_str(), kOther, kOther), 0);
    const fs::path secret = folder_ / "secret.txt";
    std::ofstream(secret) << "secret\n";
    std::ofstream(folder_ / "mine.txt") << "old\n";
    std::ofstream(folder_ / "theirs.txt") << "old\n";
    std::ofstream(folder_ / "own.txt") << "old\n";
    std::ofstream(folder_ / "owner.txt") << "old\n";
    struct Case {
      fs::path link, target, written;  // written: the path given to the writer
      uid_t owner;
      bool followed;
    };
    const Case cases[] = {
        // Another user's link to the secret, in the sticky folder: refused.
        {folder_ / "sticky" / "out.prom", secret, folder_ / "sticky" / "out.prom", kOther, false},
        // The same through a link to a folder, on the way to the file.
        {folder_ / "sticky" / "dir", folder_, folder_ / "sticky" / "dir" / "secret.txt", kOther, false},
        // This user's own link there, and another's in a folder that is not sticky: followed.
        {folder_ / "sticky" / "mine.prom", folder_ / "mine.txt", folder_ / "sticky" / "mine.prom", 0, true},
        {folder_ / "shared" / "out.prom", folder_ / "theirs.txt", folder_ / "shared" / "out.prom", kOther, true},
        {folder_ / "sticky-own" / "out.prom", folder_ / "own.txt", folder_ / "sticky-own" / "out.prom", kOther, true},
        // The folder's owner's link in a shared sticky folder: followed, as the kernel does.
        {folder_ / "theirs" / "out.prom", folder_ / "owner.txt", folder_ / "theirs" / "out.prom", kOther, true},
        // This user's own link to another user's link in the sticky folder: refused there.
        {folder_ / "chain.prom", folder_ / "sticky" / "out.prom", folder_ / "chain.prom", 0, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.written.string());
      fs::create_symlink(c.target, c.link);
      ASSERT_EQ(lchown(c.link.c_str(), c.owner, c.owner), 0);
      const std::string problem = platform::WriteFileAtomically(c.written.string(), "metrics\n");
      if (c.followed) {
        EXPECT_EQ(problem, "");
        EXPECT_EQ(Read(c.target), "metrics\n");
      } else {
        EXPECT_NE(problem.find("a symbolic link that another user made in " + (folder_ / "sticky").string()),
                  std::string::npos)
            << problem;
        EXPECT_NE(platform::CheckWritable(c.written.string()), "");
      }
      EXPECT_TRUE(fs::is_symlink(c.link));
      EXPECT_EQ(Read(secret), "secret\n");
    }
  }
}

// As found: in a sticky folder every user may write to, another user plants r.json with
// mode 6777 and w.prom with 0666 for root's output. Neither is written over (nor opened as
// a stream); a planted file elsewhere is written, with root's own umask, never the set-id
// bits or the other user's mode; this user's own file keeps its mode but its set-id bits.
TEST_F(AtomicFile, AnotherUsersPlantedFileGivesNoModeAndInASharedStickyFolderIsNotWrittenOver) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOther = 65534;
  const mode_t previous = umask(022);
  fs::create_directories(folder_ / "sticky");
  ASSERT_EQ(chmod((folder_ / "sticky").c_str(), 01777), 0);
  auto plant = [&](const fs::path& path, mode_t mode, uid_t owner) {
    std::ofstream(path) << "planted\n";
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);  // after chown, which clears the set-id bits
  };
  auto modeOf = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  for (const auto& [name, mode] : {std::pair<const char*, mode_t>{"r.json", 06777}, {"w.prom", 0666}}) {
    const fs::path planted = folder_ / "sticky" / name;
    SCOPED_TRACE(planted.string());
    plant(planted, mode, kOther);
    const std::string says = "a file that another user owns in " + (folder_ / "sticky").string() +
                             ", a folder every user may write to: not written over, as the kernel's "
                             "protected_regular would not";
    EXPECT_EQ(platform::CheckWritable(planted.string()), says);
    EXPECT_EQ(platform::WriteFileAtomically(planted.string(), "mine\n"), says);
    std::string why;
    EXPECT_EQ(platform::OpenStream(planted.string(), &why), nullptr);
    EXPECT_EQ(why, says);
    EXPECT_EQ(Read(planted), "planted\n");
    EXPECT_EQ(modeOf(planted), mode);
  }
  // Not in a shared folder: written, with this process's umask.
  const fs::path theirs = folder_ / "theirs.json";
  plant(theirs, 06777, kOther);
  EXPECT_EQ(platform::WriteFileAtomically(theirs.string(), "mine\n"), "");
  EXPECT_EQ(Read(theirs), "mine\n");
  EXPECT_EQ(modeOf(theirs), 0644u);
  // Another user in the shared folder may not replace the folder owner's file, which the
  // sticky bit keeps: told before anything is measured, not at the end's rename.
  const fs::path rootsFile = folder_ / "sticky" / "root.json";
  plant(rootsFile, 0666, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
    const std::string why = platform::CheckWritable(rootsFile.string());
    _exit(why == "a file that another user owns in " + (folder_ / "sticky").string() +
                     ", a sticky folder: only its owner may replace it"
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Read(rootsFile), "planted\n");
  // This user's own file: its mode, without the set-id bits.
  const fs::path own = folder_ / "sticky" / "own.json";
  plant(own, 06750, 0);
  EXPECT_EQ(platform::WriteFileAtomically(own.string(), "mine\n"), "");
  EXPECT_EQ(modeOf(own), 0750u);
  umask(previous);
}
#endif

#ifndef _WIN32
// A claim is this user's alone: a lock file that another user holds beside the target (or
// anywhere they may write) cannot block it; a claims folder that another user made or may
// write is not used; two claims on one file through different names collide, and two names
// that share a long beginning do not.
TEST_F(AtomicFile, AClaimIsOutOfOtherUsersReachAndNamedByTheWholeFile) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kOther = 65534;
  fs::create_directories(folder_ / "sticky");
  ASSERT_EQ(chmod((folder_ / "sticky").c_str(), 01777), 0);
  const fs::path target = folder_ / "sticky" / "svc.prom";
  // As another user: lock files where the old rule kept them, held.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
    for (const char* name : {".svc.prom.napwatch-lock", "svc.prom.napwatch-lock"}) {
      const int fd = open(((folder_ / "sticky") / name).c_str(), O_RDWR | O_CREAT, 0644);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(3);
    }
    if (write(ready[1], "x", 1) != 1) _exit(4);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  {
    platform::TFileClaim first, again, byLink, longA, longB;
    EXPECT_EQ(first.Take(target.string()), "");
    fs::create_symlink(target, folder_ / "link.prom");
    std::ofstream(target) << "";
    EXPECT_EQ(byLink.Take((folder_ / "link.prom").string()),
              "this command names it for two of its outputs; each would lose the other");
    const std::string stem = (folder_ / std::string(200, 'n')).string();
    EXPECT_EQ(longA.Take(stem + "-a.json"), "");
    EXPECT_EQ(longB.Take(stem + "-b.svg"), "");
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  // As another user: a claims folder that is not theirs alone.
  const fs::path planted = "/tmp/napwatch-" + std::to_string(kOther);
  fs::remove_all(planted);
  ASSERT_TRUE(fs::create_directory(planted));
  ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
    platform::TFileClaim claim;
    const std::string why = claim.Take((folder_ / "sticky" / "theirs.prom").string());
    _exit(why == planted.string() + " is not a folder of this user's alone: claims on files are not kept there" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(planted);
}
#endif

// A name as long as a file system allows (255 bytes) is written: the temporary file's name
// beside it must fit too.
TEST_F(AtomicFile, ANameOfTheLongestLengthIsWritten) {
  for (const std::size_t length : {200u, 228u, 255u}) {
    const fs::path target = folder_ / std::string(length - 5, 'n').append(".json");
    EXPECT_EQ(platform::CheckWritable(target.string()), "") << length;
    EXPECT_EQ(platform::WriteFileAtomically(target.string(), "{}\n"), "") << length;
    EXPECT_EQ(Read(target), "{}\n");
  }
  EXPECT_EQ(FilesInFolder(), 3u);
}

TEST_F(AtomicFile, AnExistingFileKeepsItsModeAndANewOneTakesTheUmaskUntouched) {
  const mode_t previous = umask(027);
  const fs::path kept = folder_ / "kept.prom";
  std::ofstream(kept) << "old\n";
  ASSERT_EQ(chmod(kept.c_str(), 0604), 0);
  gUmaskCalls = 0;
  EXPECT_EQ(platform::CheckWritable(kept.string()), "");
  EXPECT_EQ(platform::WriteFileAtomically(kept.string(), "new\n"), "");
  const fs::path fresh = folder_ / "fresh.prom";
  EXPECT_EQ(platform::WriteFileAtomically(fresh.string(), "new\n"), "");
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
  EXPECT_EQ(platform::WriteFileAtomically((folder_ / "napwatch.prom").string(), "x\n"), "");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(inProgress));
  EXPECT_TRUE(fs::exists(other));  // another target's
}
#endif

#ifdef _WIN32
// What a replaced file had stays: its attributes; and a file its owner marked read-only is
// not rewritten at all, before measuring or after.
TEST_F(AtomicFile, OnWindowsAReplacedFileKeepsItsAttributesAndAReadOnlyOneIsLeftAlone) {
  const fs::path hidden = folder_ / "hidden.prom";
  std::ofstream(hidden, std::ios::binary) << "old\n";
  ASSERT_TRUE(SetFileAttributesW(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN));
  // Made on 1 January 2001.
  const FILETIME made{0x5E6D4000u, 0x01C073AAu};
  {
    HANDLE file = CreateFileW(hidden.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(file, &made, nullptr, nullptr));
    CloseHandle(file);
  }
  // Wine's files (Linux's) have no creation time to set: there, that part is not seen.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(hidden.c_str(), GetFileExInfoStandard, &data));
  const bool creationTimeKept =
      data.ftCreationTime.dwHighDateTime == made.dwHighDateTime && data.ftCreationTime.dwLowDateTime == made.dwLowDateTime;
  EXPECT_EQ(platform::WriteFileAtomically(hidden.string(), "new\n"), "");
  EXPECT_EQ(Read(hidden), "new\n");
  EXPECT_TRUE(GetFileAttributesW(hidden.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(GetFileAttributesExW(hidden.c_str(), GetFileExInfoStandard, &data));
  if (creationTimeKept) {
    EXPECT_EQ(data.ftCreationTime.dwHighDateTime, made.dwHighDateTime);
    EXPECT_EQ(data.ftCreationTime.dwLowDateTime, made.dwLowDateTime);
  } else {
    std::printf("this system keeps no creation time of its own: not checked\n");
  }

  const fs::path locked = folder_ / "locked.prom";
  std::ofstream(locked, std::ios::binary) << "old\n";
  ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(platform::CheckWritable(locked.string()), "it is read-only: left as it is");
  EXPECT_EQ(platform::WriteFileAtomically(locked.string(), "new\n"), "it is read-only: left as it is");
  EXPECT_EQ(Read(locked), "old\n");
  EXPECT_TRUE(GetFileAttributesW(locked.c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(FilesInFolder(), 2u);
  SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(AtomicFile, OnWindowsLeftoversOfAnEndedWriterGoAndARunningOnesStay) {
  // No process has this id (Windows' ids are multiples of 4): a writer that has ended.
  const fs::path leftover = folder_ / ".napwatch.prom.napwatch-4000000002-1-0.tmp";
  const fs::path running = folder_ / (".napwatch.prom.napwatch-" + std::to_string(GetCurrentProcessId()) + "-1-0.tmp");
  const fs::path other = folder_ / ".other.prom.napwatch-4000000002-1-0.tmp";
  for (const fs::path& p : {leftover, running, other}) std::ofstream(p) << "part";
  EXPECT_EQ(platform::WriteFileAtomically((folder_ / "napwatch.prom").string(), "x\n"), "");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(running));  // this process's own: a write in progress
  EXPECT_TRUE(fs::exists(other));    // another target's
}
#endif

}  // namespace
