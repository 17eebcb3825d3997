// Number texts and aligned tables, shared by every text document: the same digits and the
// same columns whichever report prints them. Never the C library's locale.
#pragma once

#include <string>
#include <vector>

#include "platform/safe_text.h"

namespace report {

using platform::FixedText;

// Columns two blanks apart, numbers right-aligned to the widest text of their column;
// with wordsAtEnds, the first and last columns hold words and are left-aligned. No line
// ends in a blank.
std::string AlignedTable(const std::vector<std::vector<std::string>>& rows, bool wordsAtEnds = false);

// A paragraph broken at blanks into lines of at most width characters (a longer word keeps
// its own line), each line starting with prefix.
std::string Wrapped(const std::string& text, std::size_t width, const std::string& prefix);

}  // namespace report
