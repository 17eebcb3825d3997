// Standard output in a real Windows console (the one the test makes itself, Wine's here):
// text reaches the screen as the characters it holds, whatever the console's code page;
// to a file the same text goes as UTF-8 bytes.
#include <gtest/gtest.h>

#include <windows.h>
#include <io.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/console.h"

namespace {

const char kText[] = "r\xc3\xa9sum\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-\xf0\x9f\x98\x80";  // résumé-日本語-😀
const wchar_t kWide[] = L"r\u00e9sum\u00e9-\u65e5\u672c\u8a9e-\U0001F600";

TEST(ConsoleOutput, AFileGetsTheUtf8BytesThemselves) {
  const std::string path = testing::TempDir() + "napwatch-console-output.txt";
  std::fflush(stdout);
  const int saved = _dup(_fileno(stdout));
  ASSERT_GE(saved, 0);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  _dup2(_fileno(file), _fileno(stdout));
  const bool written = cli::WriteOutput(std::string(kText) + "\n");
  std::fflush(stdout);
  _dup2(saved, _fileno(stdout));
  _close(saved);
  std::fclose(file);
  EXPECT_TRUE(written);
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), std::string(kText) + "\n");
  std::remove(path.c_str());
}

TEST(ConsoleOutput, AConsoleInAnotherCodePageShowsTheCharactersThemselves) {
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
  // The code page of a Western console, in which UTF-8 bytes would show as r├⌐sum├⌐.
  SetConsoleOutputCP(437);
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, screen));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &info));
  const COORD at = info.dwCursorPosition;
  ASSERT_TRUE(cli::WriteOutput(kText));
  // What the screen holds where the text went: the characters, not their bytes. The
  // emoji is two UTF-16 units, which a console keeps in two cells.
  const std::wstring expected(kWide);
  std::wstring shown(expected.size(), L'\0');
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()), at, &read));
  shown.resize(read);
  EXPECT_EQ(shown.substr(0, 11), expected.substr(0, 11));  // résumé-日本語
  CloseHandle(screen);
  FreeConsole();
}

}  // namespace
