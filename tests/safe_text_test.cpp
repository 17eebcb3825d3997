// Text from outside the program as every output carries it: valid UTF-8 kept, anything a
// terminal would act on or a JSON writer would refuse escaped.
#include <gtest/gtest.h>

#include <string>

#include "platform/safe_text.h"
#include "render/text_table.h"

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

class SafeText : public testing::TestWithParam<Case> {};

TEST_P(SafeText, EscapesWhatATerminalWouldActOnAndKeepsTheRest) { EXPECT_EQ(platform::SafeText(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Table, SafeText,
    testing::Values(Case{"Plain", "5.10.0-23-amd64", "5.10.0-23-amd64"},
                    Case{"OtherScripts", "\xC2\xB5s \xE2\x89\xA4 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\xC2\xB5s \xE2\x89\xA4 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
                    Case{"EscapeBellReturn", "a\x1B[2J\x07\rb", "a\\x1B[2J\\x07\\x0Db"},
                    Case{"LineBreakTabDel", "0-1\n\t\x7F", "0-1\\x0A\\x09\\x7F"},
                    Case{"NulInside", std::string("a\0b", 3), "a\\x00b"},
                    Case{"C1ControlAsUtf8", "x\xC2\x9B" "2J", "x\\u009B2J"},
                    Case{"ByteFF", "intel_idle\xFF", "intel_idle\\xFF"},
                    Case{"Latin1Byte", "caf\xE9", "caf\\xE9"},
                    Case{"CutShort", "ab\xE2\x89", "ab\\xE2\\x89"},
                    Case{"StrayContinuation", "\x80x", "\\x80x"},
                    Case{"Overlong", "\xC0\xAF", "\\xC0\\xAF"},
                    Case{"Surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
                    Case{"AboveUnicode", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
                    Case{"OverlongThreeBytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
                    Case{"OverlongFourBytes", "\xF0\x80\x80\xAF", "\\xF0\\x80\\x80\\xAF"},
                    Case{"EdgesOfC1AndNoBreakSpaceKept", "\xC2\x80\xC2\x9F\xC2\xA0", "\\u0080\\u009F\xC2\xA0"},
                    Case{"LastC0AndSpaceKept", "\x1F ", "\\x1F "},
                    Case{"CutAtTheEndOfTheText", std::string("\xE2\x89\xA4", 2), "\\xE2\\x89"},
                    Case{"Empty", "", ""}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A table's cells may quote the system or a file: they are escaped, and the columns are
// as wide as what is shown.
TEST(Table, CellsAreShownEscapedAndAlignedAsShown) {
  EXPECT_EQ(report::AlignedTable({{"isolated", "cpus"}, {"0-1\x1b[2J\n", "x"}}, true),
            "isolated        cpus\n"
            "0-1\\x1B[2J\\x0A  x\n");
}

}  // namespace
