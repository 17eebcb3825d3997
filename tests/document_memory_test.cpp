// What reading a saved document of runs holds at its most, counted by this program's own
// operator new: the numbers it keeps, not the file, nor the parts of it that compare does
// not read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include "analysis/compare.h"
#include "document/runs_document.h"

namespace {

// Bytes allocated and not yet freed, and the most of them since the last Reset.
std::size_t live = 0, most = 0;

// Each block carries its size before it, in a header that keeps malloc's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  live += size;
  if (live > most) most = live;
  return static_cast<char*>(block) + kHeader;
}

void Free(void* pointer) {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  live -= *static_cast<std::size_t*>(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* pointer) noexcept { Free(pointer); }
void operator delete[](void* pointer) noexcept { Free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { Free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Free(pointer); }

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 500;

// Run k's sample i lasts i ms and 100 us, and k ticks more.
std::int64_t Duration(int run, int sample) { return 10'000LL * sample + 1'000 + run; }

// kRuns runs as a document; each sample with a note of noteBytes that compare does not read.
std::string Document(std::size_t noteBytes) {
  const std::string note = noteBytes == 0 ? "" : ",\"note\":\"" + std::string(noteBytes, 'x') + "\"";
  std::string text = "{\"program\":\"napwatch-cli\",\"environment\":{\"counter_frequency\":10000000},\"runs\":[";
  for (int k = 0; k < kRuns; ++k) {
    text += k == 0 ? "{\"mode\":\"default\",\"samples\":[" : ",{\"mode\":\"default\",\"samples\":[";
    for (int i = 0; i < SampleCount; ++i) {
      text += (i == 0 ? "{\"n\":" : ",{\"n\":") + std::to_string(i) + ",\"dur\":" + std::to_string(Duration(k, i));
      text += note + "}";
    }
    text += "]}";
  }
  return text + "]}";
}

class DocumentMemory : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("napwatch-memory-" + std::to_string(std::random_device()()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The document read from a file of text, and the most it held at once while reading.
  report::RunsDocument Read(const std::string& name, const std::string& text, std::size_t* held) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    const std::size_t before = live;
    most = live;
    report::RunsDocument doc = report::LoadRunsDocument(path);
    *held = most - before;
    return doc;
  }

  fs::path folder_;
};

TEST_F(DocumentMemory, ReadingHoldsTheDurationsNotTheFileNorWhatItDrops) {
  std::size_t leanHeld = 0, paddedHeld = 0;
  const std::string lean = Document(0), padded = Document(100);
  ASSERT_GT(padded.size(), 5 * lean.size());  // 4.6 MB beside 0.8 MB
  const report::RunsDocument leanDoc = Read("lean.json", lean, &leanHeld);
  const report::RunsDocument paddedDoc = Read("padded.json", padded, &paddedHeld);
  ASSERT_EQ(leanDoc.runs.size(), static_cast<std::size_t>(kRuns));
  ASSERT_EQ(paddedDoc.runs.size(), static_cast<std::size_t>(kRuns));
  for (const int k : {0, 1, kRuns - 1}) {
    const report::SavedRun& run = paddedDoc.runs[static_cast<std::size_t>(k)];
    for (const int i : {0, 1, SampleCount - 1}) EXPECT_EQ(run.durCount[static_cast<std::size_t>(i)], Duration(k, i));
  }
  const std::size_t durations = kRuns * SampleCount * sizeof(std::int64_t);  // 280 KB
  // The runs' list, grown by doubling, is the most of it: at most three times the numbers
  // while it moves, and a piece of the file.
  EXPECT_LE(leanHeld, 3 * durations + 128 * 1024) << "durations " << durations;
  // The notes, five times the rest of the file, add nothing.
  EXPECT_LE(paddedHeld, leanHeld + 16 * 1024) << "lean " << leanHeld;
}

}  // namespace
