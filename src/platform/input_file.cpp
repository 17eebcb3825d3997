#include "platform/input_file.h"

#include <algorithm>

namespace platform {
namespace {

// A piece large enough that reading costs few calls, small beside what a reader keeps.
constexpr std::size_t kPieceBytes = 64 * 1024;

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

DocumentFile::~DocumentFile() { Close(); }

DocumentFile::int_type DocumentFile::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (handle_ == -1 || !readError_.empty()) return traits_type::eof();
  // Relaxed: the flag orders nothing else; the read only has to end soon after it is set.
  if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
    readError_ = "the reading of " + path_ + " was cancelled";
    return traits_type::eof();
  }
  piece_.resize(kPieceBytes);
  const std::int64_t got = ReadPiece(piece_.data(), piece_.size());
  if (got <= 0) return traits_type::eof();
  char* const begin = piece_.data();
  char* const end = begin + got;
  if (onlyWhiteSpace_) onlyWhiteSpace_ = std::all_of(begin, end, IsWhiteSpace);
  given_ += got;
  setg(begin, begin, end);
  return traits_type::to_int_type(*gptr());
}

std::int64_t DocumentFile::ReadToEnd() {
  setg(nullptr, nullptr, nullptr);
  while (underflow() != traits_type::eof()) setg(nullptr, nullptr, nullptr);
  return given_;
}

}  // namespace platform
