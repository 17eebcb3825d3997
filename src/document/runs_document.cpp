// compare's reading of a saved document of runs: the file is parsed a piece at a time,
// only the fields that compare weighs are kept, as numbers, and every value is checked
// before a run may hold it.
#include "analysis/compare.h"
#include "platform/safe_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>

#include "document/bounded_json.h"
#include "platform/input_file.h"
#include "document/schema.h"

namespace report {

using platform::DocumentFile;
using platform::kMaxDocumentBytes;
namespace {

using Json = nlohmann::json;

// A text from a file as it may be printed to a terminal: no control characters (an escape
// sequence in a hostile file would otherwise act on the terminal), from at most 200 bytes.
std::string Printable(const std::string& text) { return platform::SafeText(std::string_view(text).substr(0, 200)); }

// A whole number within [low, high], or nothing.
bool WholeNumberWithin(const Json& value, std::int64_t low, std::int64_t high, std::int64_t* out) {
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

std::string Shown(const Json& value) {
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

// Where the parser is, as far as compare cares: the containers whose fields it reads, and
// the fields it keeps. Everything else is dropped as it is parsed.
enum class Place {
  Root, Environment, Runs, Run, Samples, Sample, Settings, Setting,
  Program, Frequency, Mode, Method, Number, N, SleepMs, Dur, Unreadable,
  Dropped,
};

// The first fault of a run that no counter frequency mends, in the order in which a run is
// judged: its mode, its samples' count, its way to wait, its number, then sample by sample.
// A duration's upper bound depends on the frequency, which may come after the runs: those
// are judged once the whole file is read.
struct Fault {
  enum Kind { None, NoMode, NotSeventySamples, BadMethod, BadNumber, BadN, NoDuration, BadDuration };
  Kind kind = None;
  int sample = SampleCount;  // the sample it is in; SampleCount for the run's own fields
  std::string shown;         // the value at fault, as the message shows it
  int Rank() const { return kind <= BadNumber ? kind : BadNumber + 1 + sample; }
};

// Follows the parse and keeps program, environment.counter_frequency, the settings, and per
// run its mode, way to wait, number and samples' durations: no document is built.
class RunsReader final : public JsonEvents {
 public:
  explicit RunsReader(std::vector<SavedRun>* runs) : runs_(*runs) {}

  void Start(int /*depth*/, bool array) override {
    Place place = Place::Root;
    if (!levels_.empty()) place = levels_.back().array ? Element(levels_.back()) : key_;
    switch (place) {
      case Place::Run: BeginRun(); break;
      case Place::Sample: BeginSample(); break;
      case Place::Runs: runsList = array; break;
      case Place::Samples: samplesList_ = array; break;
      case Place::Settings: hasSettings = !array; break;
      case Place::Setting:
        if (array) place = Place::Dropped;  // a list is no setting
        break;
      case Place::Program:
      case Place::Frequency:
      case Place::Mode:
      case Place::Method:
      case Place::Number:
      case Place::N:
      case Place::Dur:
      case Place::Unreadable:
        // Where a number or a string belongs: judged as an empty list or object (and shown
        // as [] or {}), its contents dropped.
        Take(place, array ? Json::array() : Json::object());
        place = Place::Dropped;
        break;
      default: break;
    }
    levels_.push_back({place, array, 0});
  }

  void Key(int /*depth*/, const std::string& key) override {
    key_ = Field(levels_.back().place, key);
    if (key_ == Place::Setting) setting_ = key;
  }

  void Value(int /*depth*/, Json&& value) override {
    if (levels_.empty()) return;  // a document that is one value
    const Place place = levels_.back().array ? Element(levels_.back()) : key_;
    if (place == Place::Run) {
      BeginRun();
      EndRun();
    } else if (place == Place::Sample) {
      BeginSample();
      EndSample();
    } else {
      Take(place, value);
    }
  }

  void End(int /*depth*/, bool /*array*/) override {
    const Place ended = levels_.back().place;
    levels_.pop_back();
    if (ended == Place::Sample) EndSample();
    if (ended == Place::Run) EndRun();
  }

  bool programIsNapwatch = false;
  bool hasFrequency = false;
  Json frequency;
  bool runsList = false;
  bool tooManyRuns = false;
  // The first run with a fault that no frequency mends (none: the largest size_t), and it.
  std::size_t faultRun = std::numeric_limits<std::size_t>::max();
  Fault fault;
  bool hasSettings = false;
  // Each setting's text by its key, in the keys' order as the file's object held them.
  std::map<std::string, std::string> settings;

 private:
  struct Level {
    Place place;
    bool array;
    std::size_t elements;
  };

  // What a field of an object at this place is to compare.
  static Place Field(Place object, const std::string& name) {
    switch (object) {
      case Place::Root:
        if (name == key::kProgram) return Place::Program;
        if (name == key::kEnvironment) return Place::Environment;
        if (name == key::kRuns) return Place::Runs;
        if (name == key::kSettings) return Place::Settings;
        return Place::Dropped;
      // A value per setting, or {"unreadable": why}.
      case Place::Settings: return Place::Setting;
      case Place::Setting: return name == "unreadable" ? Place::Unreadable : Place::Dropped;
      case Place::Environment: return name == key::kCounterFrequency ? Place::Frequency : Place::Dropped;
      case Place::Run:
        if (name == key::kMode) return Place::Mode;
        if (name == key::kMethod) return Place::Method;
        if (name == key::kRun) return Place::Number;
        return name == key::kSamples ? Place::Samples : Place::Dropped;
      case Place::Sample:
        if (name == key::kDur) return Place::Dur;
        if (name == key::kSleepMs) return Place::SleepMs;
        return name == key::kN ? Place::N : Place::Dropped;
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
      samples_ = parent.elements;
      if (parent.elements <= static_cast<std::size_t>(SampleCount)) return Place::Sample;
    }
    return Place::Dropped;
  }

  void BeginRun() {
    runs_.emplace_back();
    runs_.back().run = static_cast<int>(runs_.size());  // its place, unless it says its number
    hasMode_ = false;
    samplesList_ = false;
    samples_ = 0;
  }

  void EndRun() {
    if (!hasMode_) Record({Fault::NoMode, SampleCount, ""});
    if (!samplesList_ || samples_ != static_cast<std::size_t>(SampleCount)) {
      Record({Fault::NotSeventySamples, SampleCount, ""});
    }
  }

  void BeginSample() {
    sample_ = static_cast<int>(samples_) - 1;
    hasDuration_ = false;
    hasN_ = false;
    sleepFault_.clear();
    nFault_.clear();
    durationFault_.clear();
  }

  // A sample is the sleep of its place, and has a duration: n is judged before dur.
  void EndSample() {
    // Without its n, a sample's sleep_ms says which sleep it is, and must be its place's.
    if (!hasN_) nFault_ = sleepFault_;
    if (!nFault_.empty()) {
      Record({Fault::BadN, sample_, nFault_});
    } else if (!hasDuration_) {
      Record({Fault::NoDuration, sample_, ""});
    } else if (!durationFault_.empty()) {
      Record({Fault::BadDuration, sample_, durationFault_});
    }
  }

  // A fault of the run being read; only the first faulty run's first fault is ever told.
  void Record(const Fault& found) {
    const std::size_t run = runs_.size() - 1;
    if (run > faultRun || (run == faultRun && found.Rank() >= fault.Rank())) return;
    faultRun = run;
    fault = found;
  }

  void Take(Place place, const Json& value) {
    switch (place) {
      case Place::Program: programIsNapwatch = value.is_string() && value == "napwatch-cli"; break;
      case Place::Frequency:
        hasFrequency = true;
        frequency = value;
        break;
      case Place::Mode:
        hasMode_ = value.is_string() && (value == "default" || value == "hires");
        runs_.back().hiRes = hasMode_ && value == "hires";
        break;
      case Place::Method:
        if (value.is_string() && IsMethodName(value.get_ref<const std::string&>())) {
          runs_.back().method = value.get<std::string>();
        } else {
          Record({Fault::BadMethod, SampleCount, Shown(value)});
        }
        break;
      case Place::Number: {
        std::int64_t number = 0;
        // The window saves its one run as run 0.
        if (WholeNumberWithin(value, 0, std::numeric_limits<int>::max(), &number)) {
          runs_.back().run = static_cast<int>(number);
        } else {
          Record({Fault::BadNumber, SampleCount, Shown(value)});
        }
        break;
      }
      case Place::N: {
        // A file whose samples are out of order would otherwise be compared sleep against
        // the wrong sleep.
        std::int64_t n = 0;
        hasN_ = true;
        if (!WholeNumberWithin(value, 0, SampleCount - 1, &n) || n != sample_) nFault_ = "n is " + Shown(value);
        break;
      }
      case Place::SleepMs: {
        std::int64_t ms = 0;
        if (!WholeNumberWithin(value, 0, SampleCount - 1, &ms) || ms != sample_) sleepFault_ = "sleep_ms is " + Shown(value);
        break;
      }
      case Place::Dur: {
        hasDuration_ = true;
        std::int64_t ticks = 0;
        if (WholeNumberWithin(value, 0, std::numeric_limits<std::int64_t>::max(), &ticks)) {
          runs_.back().durCount[static_cast<std::size_t>(sample_)] = ticks;
        } else {
          durationFault_ = Shown(value);
        }
        break;
      }
      case Place::Setting:
        if (value.is_string()) settings[setting_] = Printable(value.get_ref<const std::string&>());
        break;
      case Place::Unreadable:
        if (value.is_string()) settings[setting_] = "unreadable (" + Printable(value.get_ref<const std::string&>()) + ")";
        break;
      default: break;
    }
  }

  std::vector<SavedRun>& runs_;
  std::vector<Level> levels_;
  Place key_ = Place::Dropped;
  std::string setting_;
  // The run and sample being read.
  bool hasMode_ = false, samplesList_ = false;
  std::size_t samples_ = 0;
  int sample_ = 0;
  bool hasDuration_ = false;
  bool hasN_ = false;
  std::string sleepFault_;  // a sleep_ms that is not its place's, said only where n is missing
  std::string nFault_, durationFault_;
};

[[noreturn]] void NotNapwatch(const std::string& path, const std::string& what) {
  throw CompareError(path + " is not a document of napwatch runs: " + what);
}

// The message of a run's fault; where names the file and run, index is the run's place.
[[noreturn]] void Refuse(const Fault& fault, const std::string& path, const std::string& where, std::size_t index,
                         std::int64_t longest) {
  const std::string run = std::to_string(index);
  const std::string sample = std::to_string(fault.sample);
  switch (fault.kind) {
    case Fault::NoMode: NotNapwatch(path, "run " + run + " has no mode (default or hires)");
    case Fault::NotSeventySamples: NotNapwatch(path, "run " + run + " has not 70 samples");
    case Fault::BadMethod: throw CompareError(where + ": method is " + fault.shown + ": not the name of a way to wait");
    case Fault::BadNumber:
      throw CompareError(where + ": run is " + fault.shown + ": a run's number is a whole number from 0 to " +
                         std::to_string(std::numeric_limits<int>::max()));
    case Fault::BadN:
      throw CompareError(where + ", sample " + sample + ": " + fault.shown + ": the samples are the sleeps 0 to 69, in order");
    case Fault::NoDuration: NotNapwatch(path, "run " + run + ", sample " + sample + " has no duration");
    case Fault::BadDuration:
    case Fault::None: break;
  }
  throw CompareError(where + ", sample " + sample + ": dur is " + fault.shown +
                     ": a duration is a whole number of ticks from 0 to " + std::to_string(longest) +
                     " (an hour at this counter's frequency)");
}

}  // namespace

RunsDocument LoadRunsDocument(const std::string& path, const std::atomic<bool>* stop) {
  DocumentFile file;
  const std::string problem = file.Open(path, kMaxDocumentBytes);
  if (!problem.empty()) throw CompareError(problem);
  file.StopWhen(stop);
  RunsDocument loaded;
  loaded.path = path;
  RunsReader reader(&loaded.runs);
  try {
    ReadBoundedJson(file.Stream(), reader);
  } catch (const BoundedJsonError& error) {
    throw CompareError(path + " " + error.what());
  } catch (const nlohmann::json::parse_error& error) {
    // A read that failed ends the file early: said as what it is, not as a file cut short.
    const std::int64_t length = file.ReadToEnd();
    if (!file.ReadError().empty()) throw CompareError(file.ReadError());
    if (file.OnlyWhiteSpace()) throw CompareError(path + " holds only white space, no JSON document");
    // Ran out of text inside the document: a file cut short, as by a full disk.
    if (error.byte >= static_cast<std::size_t>(length)) {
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
  if (reader.tooManyRuns) {
    throw CompareError(path + " holds more than " + std::to_string(kMaxRunsPerDocument) + " runs, more than compare reads");
  }
  if (!reader.programIsNapwatch) NotNapwatch(path, "it has no \"program\": \"napwatch-cli\"");
  if (!reader.hasFrequency) NotNapwatch(path, "it has no counter frequency");
  if (!WholeNumberWithin(reader.frequency, 1, kMaxCounterFrequency, &loaded.counterFrequency)) {
    throw CompareError(path + ": environment.counter_frequency is " + Shown(reader.frequency) +
                       ": a counter's frequency is a whole number of ticks per second from 1 to " +
                       std::to_string(kMaxCounterFrequency));
  }
  if (!reader.runsList) NotNapwatch(path, "it has no runs");
  const std::int64_t longest = kMaxSampleSeconds * loaded.counterFrequency;
  for (std::size_t k = 0; k < loaded.runs.size(); ++k) {
    const std::string where = path + ", run " + std::to_string(k + 1) + " of the file";
    const bool faulty = k == reader.faultRun;
    if (faulty && reader.fault.sample == SampleCount) Refuse(reader.fault, path, where, k + 1, longest);
    const SavedRun& run = loaded.runs[k];
    for (int i = 0; i < (faulty ? reader.fault.sample : SampleCount); ++i) {
      if (run.durCount[static_cast<std::size_t>(i)] > longest) {
        Refuse({Fault::BadDuration, i, std::to_string(run.durCount[static_cast<std::size_t>(i)])}, path, where, k + 1,
               longest);
      }
    }
    if (faulty) Refuse(reader.fault, path, where, k + 1, longest);
  }
  if (loaded.runs.empty()) NotNapwatch(path, "it has no runs");
  // In the keys' order, the first kMaxSettingsPerDocument that hold a value.
  for (const auto& [key, value] : reader.settings) {
    if (loaded.settings.size() >= kMaxSettingsPerDocument) break;
    loaded.settings.emplace_back(Printable(key), value);
  }
  loaded.hasSettings = reader.hasSettings;
  return loaded;
}

}  // namespace report
