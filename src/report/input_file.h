// Reading a document that a user names: only a regular file, only up to a size, and a
// message that says which of those it is not.
#pragma once

#include <cstdint>
#include <string>

namespace report {

// The largest document compare reads: 3,000 runs of napwatch-cli's JSON a side fit.
inline constexpr std::int64_t kMaxDocumentBytes = 64LL * 1024 * 1024;

// Reads the whole of path into text. Returns "" on success, otherwise one line that says
// what the path is instead (missing, a folder, a device or pipe, unreadable, empty, too
// large). A pipe or device is refused without reading, so it cannot hang the reader.
std::string ReadDocumentFile(const std::string& path, std::int64_t maxBytes, std::string* text);

}  // namespace report
