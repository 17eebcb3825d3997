// Whole or nothing: a reader that reads the target while it is replaced again and again
// never sees a part, and a write that cannot be made leaves nothing behind.
#include <gtest/gtest.h>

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
  std::string failures;
  for (int n = 1; n <= 20; ++n) failures += report::WriteFileAtomically(target, Version(n));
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
  // A target that is a folder: the rename fails after the write.
  fs::create_directories(folder_ / "napwatch.prom");
  const std::string rename = report::WriteFileAtomically((folder_ / "napwatch.prom").string(), "x\n");
  EXPECT_NE(rename.find("cannot replace the file"), std::string::npos) << rename;
  EXPECT_EQ(FilesInFolder(), 1u);  // the folder itself, and no temporary file
  EXPECT_EQ(report::WriteFileAtomically((folder_ / "").string(), "x\n"), "no file name");
}

}  // namespace
