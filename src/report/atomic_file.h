// Writing a whole file or nothing: readers of the path see the old file or the new one,
// never a part.
#pragma once

#include <string>

namespace report {

// Writes content to path through a temporary file in the same folder, flushed to disk,
// then renamed over path. Returns "" on success, otherwise the reason (the failed step
// and the system's word for it); nothing is then left behind and path is unchanged.
std::string WriteFileAtomically(const std::string& path, const std::string& content);

}  // namespace report
