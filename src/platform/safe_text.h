// Text from outside the program (a file of the system's, a document, a file name, an
// argument) as every output may carry it: valid UTF-8 whatever the bytes, and nothing a
// terminal would act on.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// A byte that is not part of valid UTF-8 becomes the four characters "\xFF"; a control
// character becomes "\x1B" (C0 and DEL) or "\u009B" (C1), so that ESC, BEL, CR or a
// line break can neither move a terminal's cursor nor break a line, a table or a record.
// Everything else, and any valid text of any script, stays as it is.
std::string SafeText(std::string_view text);

// Fixed notation with decimals digits, "." as the separator; "n/a" for no number, and
// never "-0.0". Never the C library's locale.
std::string FixedText(double value, int decimals);

}  // namespace platform
