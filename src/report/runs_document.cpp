// compare's reading of a saved document of runs: only the fields it compares are kept as
// the file is parsed, and every value is checked before a run may hold it.
#include "report/compare.h"
#include "platform/safe_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <limits>

#include "report/bounded_json.h"
#include "report/input_file.h"

namespace report {
namespace {

// A text from a file as it may be printed to a terminal: no control characters (an escape
// sequence in a hostile file would otherwise act on the terminal), from at most 200 bytes.
std::string Printable(const std::string& text) { return platform::SafeText(std::string_view(text).substr(0, 200)); }

// Where the parser is, as far as compare cares: the containers whose fields it reads.
// Everything else is dropped as it is parsed, so that memory follows what is kept, not the
// size of the file.
enum class Place { Root, Environment, Runs, Run, Samples, Sample, Settings, Setting, Kept, Dropped };

// Follows the parser's position and keeps only program, environment.counter_frequency,
// and per run its mode, method, run and the samples' dur; counts the elements of the arrays
// it keeps, so that a file of millions of runs or samples is refused without holding them.
class Filter {
 public:
  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    // The parser's depth, not a count of our own: it sends no end for a container it
    // dropped. A container's start comes at its parent's depth, keys and values at their
    // container's.
    if (event != E::object_end && event != E::array_end && depth >= 0 &&
        static_cast<std::size_t>(depth) < levels_.size()) {
      levels_.resize(static_cast<std::size_t>(depth));
    }
    switch (event) {
      case E::object_start:
      case E::array_start: {
        Place place = Place::Root;
        bool keep = true;
        if (!levels_.empty()) {
          Level& parent = levels_.back();
          place = parent.array ? Element(parent) : key_;
          keep = place != Place::Dropped;
        }
        levels_.push_back({place, event == E::array_start, 0});
        return keep;
      }
      case E::object_end:
      case E::array_end:
        return true;
      case E::key:
        key_ = levels_.empty() ? Place::Dropped : Field(levels_.back().place, parsed);
        return key_ != Place::Dropped;
      case E::value:
        if (levels_.empty() || !levels_.back().array) return true;  // its key decided
        return Element(levels_.back()) != Place::Dropped;
    }
    return true;
  }

  bool tooManyRuns = false;
  bool tooManySamples = false;

 private:
  struct Level {
    Place place;
    bool array;
    std::size_t elements;
  };

  // What a field of an object at this place is to compare.
  static Place Field(Place object, const nlohmann::json& key) {
    if (!key.is_string()) return Place::Dropped;
    const std::string& name = key.get_ref<const std::string&>();
    switch (object) {
      case Place::Root:
        if (name == "program") return Place::Kept;
        if (name == "environment") return Place::Environment;
        if (name == "runs") return Place::Runs;
        if (name == "settings") return Place::Settings;
        return Place::Dropped;
      // A value per setting, or {"unreadable": why}.
      case Place::Settings: return Place::Setting;
      case Place::Setting: return name == "unreadable" ? Place::Kept : Place::Dropped;
      case Place::Environment: return name == "counter_frequency" ? Place::Kept : Place::Dropped;
      case Place::Run:
        if (name == "mode" || name == "method" || name == "run") return Place::Kept;
        return name == "samples" ? Place::Samples : Place::Dropped;
      case Place::Sample: return name == "dur" || name == "n" ? Place::Kept : Place::Dropped;
      default: return Place::Dropped;
    }
  }

  // An element of the array at parent: a run or a sample, within its bound, or dropped.
  Place Element(Level& parent) {
    ++parent.elements;
    if (parent.place == Place::Runs) {
      if (parent.elements <= kMaxRunsPerDocument) return Place::Run;
      tooManyRuns = true;
    } else if (parent.place == Place::Samples) {
      if (parent.elements <= static_cast<std::size_t>(SampleCount)) return Place::Sample;
      tooManySamples = true;
    }
    return Place::Dropped;
  }

  std::vector<Level> levels_;
  Place key_ = Place::Dropped;
};

const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void NotNapwatch(const std::string& path, const std::string& what) {
  throw CompareError(path + " is not a document of napwatch runs: " + what);
}

// A whole number within [low, high], or nothing.
bool WholeNumberWithin(const nlohmann::json& value, std::int64_t low, std::int64_t high, std::int64_t* out) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(high)) return false;
    *out = static_cast<std::int64_t>(v);
    return *out >= low;
  }
  if (!value.is_number_integer()) return false;
  const auto v = value.get<std::int64_t>();
  if (v < low || v > high) return false;
  *out = v;
  return true;
}

std::string Shown(const nlohmann::json& value) {
  std::string text = value.dump();
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// A way to wait is a short lower-case name; anything else could carry terminal controls.
bool IsMethodName(const std::string& name) {
  return !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

RunsDocument LoadRunsDocument(const std::string& path) {
  std::string text;
  const std::string problem = ReadDocumentFile(path, kMaxDocumentBytes, &text);
  if (!problem.empty()) throw CompareError(problem);
  Filter filter;
  nlohmann::json doc;
  try {
    doc = ParseBoundedJson(text, std::ref(filter));
  } catch (const BoundedJsonError& error) {
    throw CompareError(path + " " + error.what());
  } catch (const nlohmann::json::parse_error& error) {
    const bool onlySpace = text.find_first_not_of(" \t\r\n") == std::string::npos;
    if (onlySpace) throw CompareError(path + " holds only white space, no JSON document");
    // Ran out of text inside the document: a file cut short, as by a full disk.
    if (error.byte >= text.size()) {
      throw CompareError(path + " ends before its JSON document does: the file is cut short");
    }
    throw CompareError(path + " is not JSON (at byte " + std::to_string(error.byte) + ")");
  } catch (const nlohmann::json::exception& error) {
    // Such as a number beyond a double's range (1e400).
    std::string what = error.what();
    const std::size_t bracket = what.find("] ");
    if (bracket != std::string::npos) what.erase(0, bracket + 2);
    throw CompareError(path + " cannot be read as a document of runs: " + what);
  }
  if (filter.tooManyRuns) {
    throw CompareError(path + " holds more than " + std::to_string(kMaxRunsPerDocument) + " runs, more than compare reads");
  }
  const nlohmann::json* program = Member(doc, "program");
  if (program == nullptr || !program->is_string() || *program != "napwatch-cli") {
    NotNapwatch(path, "it has no \"program\": \"napwatch-cli\"");
  }
  const nlohmann::json* env = Member(doc, "environment");
  const nlohmann::json* frequency = env != nullptr ? Member(*env, "counter_frequency") : nullptr;
  if (frequency == nullptr) NotNapwatch(path, "it has no counter frequency");
  RunsDocument loaded;
  loaded.path = path;
  if (const nlohmann::json* all = Member(doc, "runs"); all != nullptr && all->is_array()) loaded.runs.reserve(all->size());
  if (!WholeNumberWithin(*frequency, 1, kMaxCounterFrequency, &loaded.counterFrequency)) {
    throw CompareError(path + ": environment.counter_frequency is " + Shown(*frequency) +
                       ": a counter's frequency is a whole number of ticks per second from 1 to " +
                       std::to_string(kMaxCounterFrequency));
  }
  const nlohmann::json* runs = Member(doc, "runs");
  if (runs == nullptr || !runs->is_array()) NotNapwatch(path, "it has no runs");
  const std::int64_t longest = kMaxSampleSeconds * loaded.counterFrequency;
  std::size_t index = 0;
  for (const nlohmann::json& run : *runs) {
    ++index;
    const std::string where = path + ", run " + std::to_string(index) + " of the file";
    const nlohmann::json* mode = Member(run, "mode");
    const nlohmann::json* samples = Member(run, "samples");
    if (mode == nullptr || !mode->is_string() || (*mode != "default" && *mode != "hires")) {
      NotNapwatch(path, "run " + std::to_string(index) + " has no mode (default or hires)");
    }
    if (samples == nullptr || !samples->is_array() || samples->size() != SampleCount || filter.tooManySamples) {
      NotNapwatch(path, "run " + std::to_string(index) + " has not 70 samples");
    }
    RunResult result;
    result.hiRes = *mode == "hires";
    if (const nlohmann::json* method = Member(run, "method"); method != nullptr) {
      if (!method->is_string() || !IsMethodName(method->get<std::string>())) {
        throw CompareError(where + ": method is " + Shown(*method) + ": not the name of a way to wait");
      }
      result.method = method->get<std::string>();
    }
    std::int64_t number = static_cast<std::int64_t>(index);
    const nlohmann::json* runNumber = Member(run, "run");
    // The window saves its one run as run 0.
    if (runNumber != nullptr && !WholeNumberWithin(*runNumber, 0, std::numeric_limits<int>::max(), &number)) {
      throw CompareError(where + ": run is " + Shown(*runNumber) + ": a run's number is a whole number from 0 to " +
                         std::to_string(std::numeric_limits<int>::max()));
    }
    result.run = static_cast<int>(number);
    for (int i = 0; i < SampleCount; ++i) {
      const nlohmann::json& sample = (*samples)[static_cast<std::size_t>(i)];
      // A sample is the sleep of its place: a file whose samples are out of order would
      // otherwise be compared sleep against the wrong sleep.
      std::int64_t n = i;
      if (const nlohmann::json* given = Member(sample, "n");
          given != nullptr && (!WholeNumberWithin(*given, 0, SampleCount - 1, &n) || n != i)) {
        throw CompareError(where + ", sample " + std::to_string(i) + ": n is " + Shown(*given) +
                           ": the samples are the sleeps 0 to 69, in order");
      }
      const nlohmann::json* dur = Member(sample, "dur");
      if (dur == nullptr) NotNapwatch(path, "run " + std::to_string(index) + ", sample " + std::to_string(i) + " has no duration");
      std::int64_t ticks = 0;
      if (!WholeNumberWithin(*dur, 0, longest, &ticks)) {
        throw CompareError(where + ", sample " + std::to_string(i) + ": dur is " + Shown(*dur) +
                           ": a duration is a whole number of ticks from 0 to " + std::to_string(longest) +
                           " (an hour at this counter's frequency)");
      }
      result.samples[static_cast<std::size_t>(i)].DurCount = ticks;
      result.samples[static_cast<std::size_t>(i)].SleepMs = i;
    }
    loaded.runs.push_back(result);
  }
  if (loaded.runs.empty()) NotNapwatch(path, "it has no runs");
  if (const nlohmann::json* settings = Member(doc, "settings"); settings != nullptr && settings->is_object()) {
    for (const auto& [key, value] : settings->items()) {
      if (loaded.settings.size() >= kMaxSettingsPerDocument) break;
      const nlohmann::json* why = value.is_object() ? Member(value, "unreadable") : nullptr;
      if (value.is_string()) {
        loaded.settings.emplace_back(Printable(key), Printable(value.get<std::string>()));
      } else if (why != nullptr && why->is_string()) {
        loaded.settings.emplace_back(Printable(key), "unreadable (" + Printable(why->get<std::string>()) + ")");
      }
    }
    loaded.hasSettings = true;
  }
  return loaded;
}

}  // namespace report
