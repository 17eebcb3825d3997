// Reading a document that a user names: only a regular file, only up to a size, and a
// message that says which of those it is not. The file is read a piece at a time as it is
// parsed, so that a reader holds what it keeps of a file, never the whole of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

namespace platform {

// The largest document compare reads: 3,000 runs of napwatch-cli's JSON a side fit.
inline constexpr std::int64_t kMaxDocumentBytes = 64LL * 1024 * 1024;

// A document file, open for reading from its start. The open file is a backend's (a file
// descriptor, a C stream); the pieces and what they held are common.
class DocumentFile : private std::streambuf {
 public:
  DocumentFile() = default;
  ~DocumentFile() override;
  DocumentFile(const DocumentFile&) = delete;
  DocumentFile& operator=(const DocumentFile&) = delete;

  // Opens path. Returns "" on success, otherwise one line that says what the path is
  // instead (missing, a folder, a device or pipe, unreadable, empty, too large). A pipe or
  // device is refused without reading, so it cannot hang the reader.
  std::string Open(const std::string& path, std::int64_t maxBytes);
  // The file's size when it was opened.
  std::int64_t Size() const { return size_; }
  // The file's bytes, a piece at a time; a read that fails ends them, and ReadError says why.
  std::istream& Stream() { return stream_; }
  // "" or, for a read that failed, one line: "cannot read PATH: why".
  const std::string& ReadError() const { return readError_; }
  // Reads what the stream has not given yet, keeping nothing, and returns how many bytes
  // the file held: after a parse error, whether it came at the end of the file.
  std::int64_t ReadToEnd();
  // Whether every byte given so far is a space, tab, carriage return or line feed.
  bool OnlyWhiteSpace() const { return onlyWhiteSpace_; }
  // Ends the bytes at the next piece once *stop is true (nullptr: never), as a read that
  // failed: a reader that is no longer wanted stops within a piece, not at the file's end.
  void StopWhen(const std::atomic<bool>* stop) { stop_ = stop; }

 private:
  int_type underflow() override;
  // Backend: up to most bytes into into; 0 at the end of the file, -1 (with readError_
  // set) for a read that failed.
  std::int64_t ReadPiece(char* into, std::size_t most);
  void Close();  // backend

  std::string path_;
  std::intptr_t handle_ = -1;  // the backend's open file; -1 for none
  std::int64_t size_ = 0;
  std::int64_t given_ = 0;  // bytes read into pieces so far
  bool onlyWhiteSpace_ = true;
  std::string readError_;
  const std::atomic<bool>* stop_ = nullptr;
  std::vector<char> piece_;
  std::istream stream_{this};
};

}  // namespace platform
