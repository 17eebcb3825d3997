// napwatch-cli tune: what each setting buys on this machine. Its arguments, then its life:
// it says how long it will take, measures on its worker (which applies and undoes each
// setting), and writes what each bought.
#include "cli/cli_arguments.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "platform/platform.h"
#include "platform/tuning.h"
#include "render/text_table.h"
#include "analysis/tune_ranking.h"
#include "document/documents.h"

namespace cli {

// Checks a command line rule by rule, returning at the first broken one, and runs what it yields
// as a TCommand under Drive. ParseTune fills a TuneCommand; TuneMain starts a life only if
// parsed.tune is set, and otherwise leaves the exit code to Answer. TTuneLife copies the options,
// points them at the system's tuning in Prepare, and builds its one worker from them in Begin, so
// Prepare must come first. Poll and Document read the worker through Snapshot; Document keeps its
// snapshot in doc_, where Status looks for a failure, so Status must follow Document.
Parsed ParseTune(int argc, const char* const* argv) {
  // argv[1] is "tune".
  CLI::App app{"what each setting buys on this machine", "napwatch-cli tune"};
  app.set_help_flag("-h,--help");
  app.allow_extras();
  std::vector<std::string> periods;
  std::string runs, budget, target, format = "table", output, cpus;
  bool sweep = false;
  // Kept out of the options array below, so the check for repeats is not handed it: --period may
  // be given several times, and TakeAll gathers the values.
  CLI::Option* const periodOption =
      app.add_option("--period", periods)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* const options[] = {Valued(app, "--runs", runs), Valued(app, "--time-budget", budget),
                                  Valued(app, "--target-lateness", target), Valued(app, "--format", format),
                                  Valued(app, "--output", output), app.add_flag("--sweep", sweep),
                                  Valued(app, "--cpus", cpus)};
  if (std::optional<Parsed> stop = ParseOrStop(app, argc - 1, argv + 1, TuneFailure)) return *stop;
  if (const std::string problem = LeftoverOrRepeated(app, options); !problem.empty()) return TuneFailure(problem);
  for (const auto& [option, value] : {std::pair{options[0], &runs}, std::pair{options[1], &budget},
                                      std::pair{options[2], &target}, std::pair{options[3], &format},
                                      std::pair{options[4], &output}, std::pair{options[6], &cpus}}) {
    // An explicit empty value, as in --runs "", is refused here; options[5] is missing from the
    // pairs because --sweep is a flag without text.
    if (option->count() == 1 && value->empty()) return TuneFailure(option->get_name() + " needs a value");
  }
  TuneCommand command;
  measure::TuneOptions& t = command.tune;
  if (sweep && periodOption->count() > 0) return TuneFailure("--sweep and --period cannot be used together");
  if (periodOption->count() > 0) {
    t.waitsNs.clear();
    for (const std::string& text : periods) {
      // Millionths of a millisecond are nanoseconds, so no conversion follows: 16.667 becomes
      // 16'667'000.
      const std::int64_t ns = ParseMillionths(text, 1'000);
      if (text.empty() || ns < 0) {
        return TuneFailure("--period " + text + " is not a number of milliseconds from 0 to 1000, with up to 6 decimals");
      }
      // Duplicates are dropped by value, not by spelling: 1, 1.0 and 2 leave two waits, in the
      // order first given.
      if (std::find(t.waitsNs.begin(), t.waitsNs.end(), ns) == t.waitsNs.end()) t.waitsNs.push_back(ns);
    }
  }
  if (sweep) {
    t.waitsNs.clear();
    // Seventy waits, 0 to 69 ms in whole milliseconds, with one sample of each.
    for (int ms = 0; ms < 70; ++ms) t.waitsNs.push_back(std::int64_t{ms} * 1'000'000);
    t.samplesPerWait = 1;
  }
  if (options[0]->count() > 0 && options[1]->count() > 0) return TuneFailure("--runs and --time-budget cannot be used together");
  if (options[0]->count() > 0) {
    int n = 0;
    const auto [end, ec] = std::from_chars(runs.data(), runs.data() + runs.size(), n);
    // from_chars stops at the first character it cannot use, so the end must be checked too: 12x
    // would otherwise pass as 12. A number too large for int is reported through ec.
    if (ec != std::errc() || end != runs.data() + runs.size() || n < 1 || n > 10'000) {
      return TuneFailure("--runs " + runs + " is not a whole number of pairs from 1 to 10000");
    }
    t.pairs = n;
  }
  if (options[1]->count() > 0) {
    t.budgetNs = ParseDurationNs(budget);
    if (t.budgetNs < 1'000'000'000) return TuneFailure("--time-budget " + budget + " is not a duration of 1s or more, such as 3m");
  }
  if (options[2]->count() > 0) {
    const std::int64_t us = ParseMillionths(target, 1'000'000);
    if (us < 0) return TuneFailure("--target-lateness " + target + " is not a number of microseconds from 0 to 1000000");
    // Millionths of a microsecond, so a thousand to the nanosecond: 50.5 is read as 50'500'000 and
    // kept as 50'500 ns.
    t.targetLatenessNs = us / 1000;
  }
  // Must follow the parsing of --runs and --time-budget, since the survey's length comes from
  // both. A budget of 3m gives 18 s, 10s is raised to 2 s, and 10m is cut to 30 s.
  if (options[6]->count() > 0) {
    if (const std::string wrong = CpuList(cpus, platform::AllowedCpus(), &t.surveyCpus); !wrong.empty()) {
      return TuneFailure("--cpus " + cpus + " " + wrong);
    }
    // A tenth of the budget, within 2 to 30 s; 10 s beside a number of pairs.
    t.surveyNs = t.pairs >= 0 ? 10'000'000'000 : std::clamp<std::int64_t>(t.budgetNs / 10, 2'000'000'000, 30'000'000'000);
  }
  if (format != "table" && format != "json") {
    return TuneFailure("--format " + format + " is not a format for tune; expected table or json");
  }
  command.format = format == "json" ? Format::Json : Format::Table;
  command.output = output;
  Parsed parsed;
  parsed.tune = command;
  return parsed;
}

namespace {

class TTuneLife final : public TCommand {
 public:
  // command_ is declared before o_ and so is initialised first; o_ copies from the member because
  // the parameter has already been moved from.
  explicit TTuneLife(TuneCommand command) : command_(std::move(command)), o_(command_.tune) {}

  Outputs Files() const override { return {command_.output, {}, ""}; }

  int Prepare() override {
    tuning_ = platform::CreateTuning();
    // A borrowed pointer, set before Begin passes o_ to the worker; tuning_ keeps the ownership.
    o_.tuning = tuning_.get();
    // The CPUs' survey, the hybrid margin's search at its longest, then the pairs of each of about 8
    // candidates and of the best two together.
    auto estimate = [this](int pairs) {
      // Two runs to a pair and nine settings (eight candidates and the best two together), in
      // seconds. With 3 pairs and runs of 5 s that term is 2 * 3 * 9 * 5 = 270 s, before the
      // survey and the calibration.
      return (static_cast<double>(o_.surveyCpus.empty() ? 0 : o_.surveyNs) +
              static_cast<double>(measure::CalibrationEstimateNs(o_)) +
              2.0 * pairs * 9 * static_cast<double>(measure::RunEstimateNs(o_))) / 1e9;
    };
    auto duration = [](double seconds) {
      // Never less than 1 s is announced; from 90 s on it turns to minutes, so 270 s reads as 4.5
      // minutes.
      return seconds < 90 ? report::FixedText(std::max(seconds, 1.0), 0) + " s"
                          : report::FixedText(seconds / 60, 1) + " minutes";
    };
    // A negative number of pairs means that --runs was not given and the budget sets the length.
    if (o_.pairs < 0) {
      // Every setting gets one pair of runs at least, whatever the budget.
      const double least = estimate(1), budget = static_cast<double>(o_.budgetNs) / 1e9;
      // A budget below one pair a setting cannot be kept, so the larger estimate is announced
      // instead: with 60 s allowed and 84 s needed, it says 84 s.
      Say("napwatch-cli tune: " +
          (budget >= least ? "at most " + duration(budget) + " (--time-budget)"
                           : "about " + duration(least) + " at most, one pair of runs a setting, the least it measures "
                                                          "(more than --time-budget)") +
          "; Ctrl+C ends it early with what it has measured");
    } else {
      Say("napwatch-cli tune: about " + duration(estimate(o_.pairs)) + " at most for " + std::to_string(o_.pairs) +
          (o_.pairs == 1 ? " pair" : " pairs") + " a setting; Ctrl+C ends it early with what it has measured");
    }
    return 0;
  }

  Interrupts OnInterrupt() const override { return Interrupts::Stop; }

  std::vector<measure::TWorker*> Begin() override {
    // Read before the worker exists, as the starting point that Document hands to ReadSettings.
    atStart_ = report::ReadCpuTimes();
    tune_ = std::make_unique<measure::TTune>(o_);
    return {tune_.get()};
  }

  void Poll() override {
    if (!ShowsProgress()) return;
    const measure::TuneState state = tune_->Snapshot();
    // The round under way is one more than those done, held at the number of pairs so that the
    // last of 10 does not turn into 11. Without --runs there is no such limit. Both texts end in a
    // bare number of seconds, and the unit is added below.
    const std::string doing =
        state.surveying
            ? "tune: watching " + std::to_string(o_.surveyCpus.size()) + " CPUs, " +
                  report::FixedText(static_cast<double>(state.surveyNs) / 1e9, 0) + " s of " +
                  report::FixedText(static_cast<double>(o_.surveyNs) / 1e9, 0)
            : "tune: round " + std::to_string(o_.pairs >= 0 ? std::min(state.rounds + 1, o_.pairs) : state.rounds + 1) +
                  ", " + report::FixedText(static_cast<double>(state.elapsedNs) / 1e9, 0);
    ShowProgress(doing + " s");
  }

  int Document(std::string* document) override {
    doc_.options = o_;
    doc_.state = tune_->Snapshot();
    doc_.settings = report::ReadSettings(atStart_);
    *document = report::RenderTune(command_.format, doc_);
    return 0;
  }

  int Status() override {
    // The report has been rendered by now even if the tune failed; the failure only changes the
    // exit code.
    if (!doc_.state.failure.empty()) {
      Say("napwatch-cli: a system call failed, which ended the tune: " + doc_.state.failure);
      return 1;
    }
    return 0;
  }

 private:
  TuneCommand command_;
  measure::TuneOptions o_;  // the command's, with the system's settings to apply
  std::unique_ptr<platform::TTuning> tuning_;
  report::CpuTimes atStart_;
  report::TuneReport doc_;
  // Declared last so that it is destroyed first: the worker's options point into tuning_, which
  // must outlive it.
  std::unique_ptr<measure::TTune> tune_;
};

}  // namespace

int TuneMain(int argc, const char* const* argv) {
  Parsed parsed = ParseTune(argc, argv);
  if (!parsed.tune) return Answer(parsed);
  TTuneLife life(std::move(*parsed.tune));
  return Drive(life);
}

}  // namespace cli
