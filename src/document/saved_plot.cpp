/*
 * Turns a saved JSON document into what a picture needs, either one watch or series of runs.
 * LoadSavedPlot parses a small enough file whole, within limits, and hands it to ReadWatch if it
 * names napwatch-cli as its program and holds a watch object. ReadWatch copies values into the
 * plot through Reader, whose checks throw CompareError on the first bad one. What does not show
 * itself a watch goes to LoadRunsDocument, which opens the path again, so the first file must be
 * closed by then.
 */
#include "document/saved_plot.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>

#include "measure/histogram.h"
#include "analysis/compare.h"
#include "document/bounded_json.h"
#include "platform/input_file.h"
#include "render/text_table.h"
#include "document/schema.h"

namespace report {

using platform::DocumentFile;
using platform::kMaxDocumentBytes;
namespace {

using measure::OvershootHistogram;
using Json = nlohmann::json;

// A watch's document holds some tens of thousands of values (bins, intervals, spikes).
constexpr std::size_t kMaxWatchValues = 500'000;

// The pointer leads into the parsed document and lives no longer than it does. A key that holds
// JSON null still gives a non-null pointer, so callers that treat null as absent also test
// is_null().
const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

struct Reader {
  std::string path;

  // Callers dereference a pointer straight after the null check that calls Fail, so this must
  // throw and never return.
  [[noreturn]] void Fail(const std::string& what) const {
    throw CompareError(path + " is not a napwatch watch document: " + what);
  }

  // A finite number within [low, high].
  double Number(const Json& parent, const char* key, double low, double high, const std::string& where) const {
    const Json* value = Member(parent, key);
    if (value == nullptr || !value->is_number()) Fail(where + key + " is missing or not a number");
    const double v = value->get<double>();
    // NaN compares false with both bounds and would pass them, hence the separate test for a
    // finite value.
    if (!std::isfinite(v) || v < low || v > high) {
      Fail(where + key + " is " + FixedText(v, 3) + ", outside " + FixedText(low, 0) + " to " + FixedText(high, 0));
    }
    return v;
  }

  std::uint64_t Count(const Json& parent, const char* key, const std::string& where) const {
    const Json* value = Member(parent, key);
    // The parser keeps 12 as unsigned, -1 as signed and 12.0 as floating point, so this one test
    // refuses negative and fractional forms.
    if (value == nullptr || !value->is_number_unsigned()) Fail(where + key + " is missing or not a whole count");
    return value->get<std::uint64_t>();
  }
};

// A histogram's bins: only the histogram's own, each once and in order (a picture of other
// bounds would not be this histogram's).
std::vector<PlotBin> ReadBins(const Json& histogram, const Reader& r, const std::string& prefix) {
  const Json* bins = Member(histogram, key::kBins);
  if (bins == nullptr || !bins->is_array()) r.Fail(prefix + "histogram.bins is not a list");
  if (bins->size() > static_cast<std::size_t>(OvershootHistogram::kBins)) {
    r.Fail(prefix + "histogram.bins holds more bins than there are");
  }
  std::vector<PlotBin> read;
  // One below the first index, so that bin 0 passes the at <= previous test.
  int previous = -1;
  std::size_t index = 0;
  for (const Json& bin : *bins) {
    const std::string where = prefix + "histogram bin " + std::to_string(++index) + ": ";
    const double to = r.Number(bin, key::kToUs, 0, OvershootHistogram::kTopNs / 1e3, where);
    const double from = r.Number(bin, key::kFromUs, 0, OvershootHistogram::kTopNs / 1e3, where);
    // The file has microseconds and the layout whole nanoseconds: 1.024 becomes 1024. Rounding
    // absorbs the small error of the decimal fraction, which truncation could turn into 1023.
    const auto upperNs = static_cast<std::int64_t>(std::llround(to * 1e3));
    const int at = OvershootHistogram::BinOf(upperNs);
    // The upper edge picks the bin, then both edges must equal the layout's. Indexes must rise but
    // may skip: bins 3 then 7 pass, while 7 then 3, or 3 twice, are refused.
    if (OvershootHistogram::UpperNs(at) != upperNs || OvershootHistogram::LowerNs(at) != std::llround(from * 1e3) ||
        at <= previous) {
      r.Fail(where + "(" + FixedText(from, 3) + ", " + FixedText(to, 3) + "] us is not the next bin of the layout");
    }
    previous = at;
    read.push_back({from, to, r.Count(bin, key::kCount, where)});
  }
  return read;
}

std::vector<PlotInterval> ReadIntervals(const Json* intervals, const Reader& r, const std::string& prefix) {
  if (intervals == nullptr || !intervals->is_array()) r.Fail(prefix + "it has no intervals");
  if (intervals->size() > kMaxWatchIntervals) {
    r.Fail(prefix + "it holds more than " + std::to_string(kMaxWatchIntervals) + " intervals");
  }
  std::vector<PlotInterval> read;
  std::size_t index = 0;
  for (const Json& interval : *intervals) {
    const std::string where = prefix + "interval " + std::to_string(++index) + ": ";
    PlotInterval i;
    i.fromS = r.Number(interval, key::kFromS, 0, 1e10, where);
    // The interval's own start is the lower bound: 12 to 10 is refused, 12 to 12 passes.
    // Neighbouring intervals are not compared with each other.
    i.toS = r.Number(interval, key::kToS, i.fromS, 1e10, where);
    i.samples = r.Count(interval, key::kSamples, where);
    i.p99Us = r.Number(interval, key::kP99Us, -1.7e7, 1e13, where);
    i.maxUs = r.Number(interval, key::kMaxUs, -1.7e7, 1e13, where);
    read.push_back(i);
  }
  return read;
}

// Needs a doc that has a watch key, since the first line dereferences Member's result untested;
// LoadSavedPlot checks this before the call. A failure at any step throws, so no half-filled plot
// is returned.
WatchPlot ReadWatch(const Json& doc, const Reader& r) {
  const Json& watch = *Member(doc, "watch");
  WatchPlot plot;
  const Json* mode = Member(watch, key::kMode);
  if (mode == nullptr || !mode->is_string() || (*mode != "default" && *mode != "hires")) {
    r.Fail("watch.mode is not default or hires");
  }
  const Json* period = Member(watch, key::kPeriodMs);
  std::string periodText;
  // The period is a number or exactly this text. Any other text, or a missing key, falls to
  // Number, which refuses it.
  if (period != nullptr && period->is_string() && *period == "sweep 0 to 69") {
    periodText = "sweep 0 to 69 ms";
  } else {
    periodText = "period " + FixedText(r.Number(watch, key::kPeriodMs, 0, 1'000'000, "watch."), 3) + " ms";
  }
  plot.title = "napwatch-cli watch: " + mode->get<std::string>() + " timing, " + periodText;
  if (const Json* method = Member(watch, key::kMethod); method != nullptr && !method->is_null()) {
    // The name goes into the title, so its length and characters are limited. is_string comes
    // first because get<std::string> throws the library's own exception, not CompareError, for
    // another type.
    if (!method->is_string() || method->get<std::string>().size() > 40 ||
        method->get<std::string>().find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
      r.Fail("watch.method is not the name of a way to wait");
    }
    plot.title += ", " + method->get<std::string>();
  }
  const std::uint64_t samples = r.Count(watch, key::kSamples, "watch.");
  const double elapsed = r.Number(watch, key::kElapsedS, 0, 1e10, "watch.");
  plot.summary = std::to_string(samples) + " samples in " + FixedText(elapsed, 3) + " s";
  if (const Json* threshold = Member(watch, key::kThresholdUs); threshold != nullptr && !threshold->is_null()) {
    plot.thresholdUs = r.Number(watch, key::kThresholdUs, 0, 3.6e9, "watch.");
  }
  const Json* overshoot = Member(doc, key::kOvershootUs);
  // This part is optional: without samples or a numeric max the summary ends after the seconds,
  // and p99 is left out too. A value that is used must still be within its range.
  if (samples > 0 && overshoot != nullptr) {
    if (const Json* max = Member(*overshoot, key::kMax); max != nullptr && max->is_number()) {
      if (const Json* quantiles = Member(*overshoot, key::kQuantiles); quantiles != nullptr && quantiles->is_array()) {
        for (const Json& q : *quantiles) {
          const Json* name = Member(q, key::kQuantile);
          if (name != nullptr && *name == key::kP99) plot.summary += "; p99 " + FixedText(r.Number(q, "us", -1.7e7, 1.7e7, "p99."), 1) + " us";
        }
      }
      plot.summary += "; max " + FixedText(r.Number(*overshoot, key::kMax, -1.7e7, 1e13, "overshoot_us."), 1) + " us";
    }
  }

  const Json* histogram = Member(doc, key::kHistogram);
  if (histogram == nullptr || !histogram->is_object()) r.Fail("it has no histogram");
  plot.below = r.Count(*histogram, key::kBelow0, "histogram.");
  plot.above = r.Count(*histogram, key::kAboveTop, "histogram.");
  plot.bins = ReadBins(*histogram, r, "");
  plot.intervals = ReadIntervals(Member(doc, key::kIntervals), r, "");
  // A watch with a thread on each CPU: each one's own bins and intervals.
  if (const Json* cpus = Member(doc, key::kCpus); cpus != nullptr) {
    if (!cpus->is_array() || cpus->size() > kMaxWatchCpus) r.Fail("cpus is not a list of at most " + std::to_string(kMaxWatchCpus));
    std::size_t index = 0;
    for (const Json& cpu : *cpus) {
      const std::string where = "cpus " + std::to_string(++index) + ": ";
      WatchPlot::Cpu c;
      // The upper limit keeps the value within what the cast to int can hold.
      c.cpu = static_cast<int>(r.Number(cpu, key::kCpu, 0, 1 << 20, where));
      const Json* own = Member(cpu, key::kHistogram);
      if (own == nullptr || !own->is_object()) r.Fail(where + "it has no histogram");
      c.bins = ReadBins(*own, r, where);
      c.intervals = ReadIntervals(Member(cpu, key::kIntervals), r, where);
      plot.cpus.push_back(std::move(c));
    }
  }
  return plot;
}

}  // namespace

SavedPlot LoadSavedPlot(const std::string& path, const std::atomic<bool>* stop) {
  SavedPlot saved;
  {
    DocumentFile file;
    const std::string problem = file.Open(path, kMaxDocumentBytes);
    if (!problem.empty()) throw CompareError(problem);
    file.StopWhen(stop);
    // A watch document is small; a larger file can only be runs, read by their own reader.
    if (file.Size() <= kMaxWatchDocumentBytes) {
      Json doc;
      struct TooMany {};
      std::size_t values = 0;
      // Only the parts a picture needs are kept; nesting and the number of values are
      // bounded, so that no file can exhaust the stack or take long to read as a watch.
      bool watchKey = false;
      const Json::parser_callback_t keep = [&values, &watchKey](int depth, Json::parse_event_t event, Json& parsed) {
        // Keys reach this callback as well as values, so both count towards the limit.
        if (++values > kMaxWatchValues) throw TooMany{};
        // Depth 1 means the keys of the outermost object. Returning false drops the key with its
        // value; the same name deeper down is kept. Dropping the runs is harmless, as their own
        // reader reads the file afresh.
        if (event == Json::parse_event_t::key && depth == 1) {
          if (parsed == "watch") watchKey = true;
          return parsed != key::kSpikes && parsed != key::kSettings && parsed != key::kRuns && parsed != key::kEnvironment;
        }
        return true;
      };
      // Stays false when a caught exception lets the code go on, so that an incomplete doc is not
      // searched below.
      bool parsed = false;
      try {
        doc = ParseBoundedJson(file.Stream(), keep);
        parsed = true;
      } catch (const BoundedJsonError& error) {
        throw CompareError(path + " " + error.what());
      } catch (const TooMany&) {
        // More than a watch ever holds: runs, or nothing napwatch wrote; but a file that has
        // shown itself a watch is refused as one, not as runs without a counter frequency.
        if (watchKey) {
          throw CompareError(path + " is not a napwatch watch document: it holds more than " +
                             std::to_string(kMaxWatchValues) + " values, more than any watch writes");
        }
      } catch (const Json::exception&) {
        // Not JSON: the runs' reader below says so in its words.
      }
      // A read that fails partway can look to the parser like text that ends early, which the
      // catch above lets pass. Asking the file here reports the real cause instead of trying the
      // runs' reader.
      if (!file.ReadError().empty()) throw CompareError(file.ReadError());
      const Json* program = parsed ? Member(doc, key::kProgram) : nullptr;
      if (program != nullptr && *program == "napwatch-cli" && Member(doc, "watch") != nullptr &&
          Member(doc, "watch")->is_object()) {
        saved.isWatch = true;
        saved.watch = ReadWatch(doc, Reader{path});
        return saved;
      }
    }
  }  // closed before the runs' reader opens the file again
  // A stop raised during the first attempt ends the load before the file is opened again. Relaxed
  // order is enough, as nothing but the flag itself is read through it.
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw CompareError("the reading of " + path + " was cancelled");
  const RunsDocument runs = LoadRunsDocument(path, stop);
  saved.runs = RunSeriesOf(runs.runs, runs.counterFrequency);
  // Either separator counts, whichever comes last: out/a.json with 2 runs gives "napwatch-cli:
  // a.json, 2 runs".
  const std::size_t slash = path.find_last_of("/\\");
  saved.title = "napwatch-cli: " + (slash == std::string::npos ? path : path.substr(slash + 1)) + ", " +
                std::to_string(runs.runs.size()) + (runs.runs.size() == 1 ? " run" : " runs");
  return saved;
}

}  // namespace report
