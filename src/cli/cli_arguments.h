// The rules every subcommand's arguments follow, and each subcommand's parser; for the
// files of napwatch-cli only. ParseArguments (cli_app.h) picks the parser.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/cli_app.h"

namespace cli {

// What --help prints.
extern const char* const kManual;

// napwatch-cli [options], compare, watch and tune; argv[1] is the subcommand's name.
Parsed ParseRun(int argc, const char* const* argv);
Parsed ParseCompare(int argc, const char* const* argv);
Parsed ParseWatch(int argc, const char* const* argv);
Parsed ParseTune(int argc, const char* const* argv);

// A message on one line, whatever it quotes: a file name or an argument with control
// characters or bytes that are not UTF-8 is shown escaped, never acted on by the terminal.
std::string OneLine(std::string text);

// Bad arguments, status 2, in one line: napwatch-cli's own (and compare's) name where every
// option is described; watch's and tune's name their subcommand.
Parsed Failure(const std::string& message);
Parsed WatchFailure(const std::string& message);
Parsed TuneFailure(const std::string& message);

// An option that takes a value, or none (then said in our words, not CLI11's); the last
// one given counts, and how many were given is left to check.
CLI::Option* Valued(CLI::App& app, const char* name, std::string& value);

// Parses the arguments with app: nothing if they parse, else what to print: the manual for
// --help, the version for --version, failure's line for what CLI11 refuses.
std::optional<Parsed> ParseOrStop(CLI::App& app, int argc, const char* const* argv,
                                  Parsed (*failure)(const std::string&));

// What is wrong with a subcommand's arguments beyond what its parser checks: an argument
// left over, or an option given more than once; "" if nothing.
std::string LeftoverOrRepeated(const CLI::App& app, std::span<CLI::Option* const> options);

// The picture is SVG: a name that promises another format (x.png) would hold the wrong
// bytes, so only a name ending in .svg is taken.
bool IsSvgName(const std::string& path);

// Whether two names given on the command line are one file (as far as can be told
// before either exists): the same absolute path once "." and ".." and links are resolved.
bool SamePath(const std::string& a, const std::string& b);

// A decimal number of a unit with up to 6 decimals, as whole thousandths of thousandths:
// "16.667" ms is 16667000 ns. -1 if it is not one, or above most.
std::int64_t ParseMillionths(const std::string& text, std::int64_t most);

// "all", or CPUs and ranges such as "0,2-3", each one this process may run on: "" and the
// CPUs in order, or what is wrong with the list.
std::string CpuList(const std::string& text, const std::vector<int>& allowed, std::vector<int>* cpus);

}  // namespace cli
