// napwatch-cli: the sleep measurement without a window, for servers and scripts. Each
// subcommand lives in a file of its own (command.h); this picks it by name.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "cli/console.h"
#include "platform/float_precision.h"

int main(int argc, char** argv) {
  platform::UseFullLongDoublePrecision();
  cli::PrepareConsole();
  const std::vector<std::string> arguments = cli::Arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  // The runs have no name: anything else that follows the program's name is theirs.
  constexpr std::pair<std::string_view, int (*)(int, const char* const*)> kSubcommands[] = {
      {"compare", cli::CompareMain},
      {"watch", cli::WatchMain},
      {"tune", cli::TuneMain},
      {"check", cli::CheckMain},
  };
  int (*subcommand)(int, const char* const*) = cli::RunMain;
  for (const auto& [name, life] : kSubcommands) {
    if (arguments.size() >= 2 && arguments[1] == name) subcommand = life;
  }
  const int rc = subcommand(static_cast<int>(arguments.size()), pointers.data());
  cli::MainPathDone();
  return rc;
}
