// napwatch-cli check: whether this machine holds a use (a frame loop, an audio buffer, a
// control loop), how sure that is, and how long a watch would need to tell. Its arguments,
// then its life: the watches of the uses' periods in turns on one worker, the verdicts once
// they have ended (or Ctrl+C ended them), and the status the verdicts make.
#include "cli/cli_arguments.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/check.h"
#include "analysis/check_fix.h"
#include "analysis/watch_explain.h"
#include "analysis/use_check.h"
#include "cli/command.h"
#include "document/documents.h"
#include "measure/check_run.h"
#include "platform/platform.h"
#include "platform/tuning.h"
#include "render/check_table.h"

namespace cli {
namespace {

struct CheckCommand {
  std::vector<analysis::Use> uses;
  double confidence = analysis::kDefaultConfidence;
  std::int64_t durationNs = 60'000'000'000;
  bool hiRes = false;
  std::vector<int> cpus;  // each a watch of its own at once; empty: where the system puts the one
  std::string method;  // "": the plain sleep
  Format format = Format::Table;
  std::string output;
  bool fix = false;  // then each setting against the uses, for as long again
};

// Status 2 marks bad arguments. ParseOrStop is given this function too, so the parser's own errors
// take the same form as those found later.
Parsed CheckFailure(const std::string& message) {
  Parsed parsed;
  parsed.err = "napwatch-cli check: " + OneLine(message) + "\n";
  parsed.exitCode = 2;
  return parsed;
}

// --confidence: 0.99 or 99%, above 0.5 and below 1. A one-sided bound at a level of one half
// or less is no bound at all: the lower one would lie above the upper.
double ParseConfidence(const std::string& text) {
  std::string number = text;
  double scale = 1;
  if (!number.empty() && number.back() == '%') {
    number.pop_back();
    scale = 100;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars stops at the first character it cannot use, so the end must be checked to refuse
  // "0.99x". The empty test catches a lone "%".
  if (number.empty() || error != std::errc() || end != number.data() + number.size()) return -1;
  value /= scale;
  // Without the sign nothing is scaled: "99%" gives 0.99, while "99" stays 99 and is refused. A
  // NaN fails both comparisons and is refused too.
  return value > 0.5 && value < 1 ? value : -1;
}

// The arguments: a command to run, or what to print and the status (in parsed).
std::optional<CheckCommand> ParseCheck(int argc, const char* const* argv, Parsed* parsed) {
  // argv[1] is "check".
  CLI::App app{"whether this machine holds a use", "napwatch-cli check"};
  app.set_help_flag("-h,--help");
  app.allow_extras();
  std::vector<std::string> uses;
  std::string duration, work, budget, atMost, confidence, mode = "default", method, cpus, format = "table", output;
  bool fix = false;
  app.add_option("use", uses);
  CLI::Option* const options[] = {Valued(app, "--duration", duration), Valued(app, "--work", work),
                                  Valued(app, "--budget", budget),     Valued(app, "--at-most", atMost),
                                  Valued(app, "--confidence", confidence), Valued(app, "--mode", mode),
                                  Valued(app, "--method", method),     Valued(app, "--cpus", cpus),
                                  Valued(app, "--format", format),     Valued(app, "--output", output),
                                  app.add_flag("--fix", fix)};
  if (std::optional<Parsed> stop = ParseOrStop(app, argc - 1, argv + 1, CheckFailure)) {
    *parsed = *stop;
    return std::nullopt;
  }
  const auto fail = [parsed](const std::string& message) {
    *parsed = CheckFailure(message);
    return std::nullopt;
  };
  if (const std::string problem = LeftoverOrRepeated(app, options); !problem.empty()) return fail(problem);
  for (const CLI::Option* option : options) {
    if (option->count() == 1 && option->results().empty()) return fail(option->get_name() + " needs a value");
  }
  for (const auto& [option, value] :
       {std::pair{options[0], &duration}, std::pair{options[1], &work}, std::pair{options[2], &budget},
        std::pair{options[3], &atMost}, std::pair{options[4], &confidence}, std::pair{options[5], &mode},
        std::pair{options[6], &method}, std::pair{options[7], &cpus}, std::pair{options[8], &format},
        std::pair{options[9], &output}}) {
    if (option->count() == 1 && value->empty()) return fail(option->get_name() + " needs a value");
  }
  if (uses.empty()) return fail("it needs a use to check, such as frames:144, audio:128@48000 or loop:1000:200us");
  CheckCommand command;
  try {
    analysis::UseOptions common;
    if (!work.empty()) common.workNs = analysis::ParseWorkNs(work);
    if (!budget.empty()) common.budgetNs = analysis::ParseBudgetNs(budget);
    if (!atMost.empty()) common.atMost = analysis::ParseAtMost(atMost);
    for (const std::string& text : uses) {
      const analysis::Use use = analysis::ApplyOptions(analysis::ParseUse(text), common);
      const bool again = std::any_of(command.uses.begin(), command.uses.end(),
                                     [&](const analysis::Use& u) { return u.text == use.text && u.budgetNs == use.budgetNs; });
      if (!again) command.uses.push_back(use);
    }
  } catch (const analysis::UseError& e) {
    return fail(e.what());
  }
  if (!confidence.empty()) {
    command.confidence = ParseConfidence(confidence);
    if (command.confidence < 0) return fail("--confidence " + confidence + " is not a level above 0.5 and below 1, such as 0.99 or 99%");
  }
  if (mode != "default" && mode != "hires") return fail("--mode " + mode + " is not a mode for a check; expected default or hires");
  command.hiRes = mode == "hires";
  if (!method.empty() && std::find(KnownMethods().begin(), KnownMethods().end(), method) == KnownMethods().end()) {
    std::string expected;
    for (const std::string& known : platform::WaitMethodNames()) expected += (expected.empty() ? "" : ", ") + known;
    return fail("--method " + method + " is not a way to wait; expected one of " + expected);
  }
  command.method = method;
  if (!cpus.empty()) {
    std::vector<int> list;
    if (const std::string wrong = CpuList(cpus, platform::AllowedCpus(), &list); !wrong.empty()) {
      return fail("--cpus " + cpus + " " + wrong);
    }
    command.cpus = list;
  }
  if (!duration.empty()) {
    command.durationNs = ParseDurationNs(duration);
    if (command.durationNs <= 0) return fail("--duration " + duration + " is not a duration such as 90s, 10m or 6h");
  }
  // Each distinct period has its share of the duration: at least one period in it.
  const std::vector<std::int64_t> periods = analysis::DistinctPeriods(command.uses);
  const std::int64_t share = command.durationNs / static_cast<std::int64_t>(periods.size());
  for (const analysis::Use& use : command.uses) {
    if (use.periodNs > share) {
      return fail("--duration " + (duration.empty() ? std::string("60s") : duration) + " is too short for " + use.text +
                  ": its share of the time (" + report::SpanText(static_cast<double>(share) / 1e9) +
                  ") holds not one period");
    }
  }
  if (format != "table" && format != "json" && format != "openmetrics") {
    return fail("--format " + format + " is not a format for a check; expected table, json or openmetrics");
  }
  command.format = format == "json" ? Format::Json : format == "openmetrics" ? Format::OpenMetrics : Format::Table;
  command.output = output;
  command.fix = fix;
  return command;
}

std::int64_t CheckClockUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TCheckLife final : public TCommand {
 public:
  explicit TCheckLife(CheckCommand command) : command_(std::move(command)) {}

  Outputs Files() const override { return {command_.output, {}, ""}; }

  int Prepare() override {
    if (command_.fix) {
      tuning_ = platform::CreateTuning();
    }
    if (command_.method.empty()) return 0;
    std::string whyNot;
    method_ = platform::CreateWaitMethod(command_.method, platform::WaitOptions{}, &whyNot);
    if (method_ == nullptr) {
      Say("napwatch-cli: --method " + command_.method + " is not available on this system (" + whyNot +
          "); nothing was measured");
      return 1;
    }
    // Each wait is what is left to its deadline, a fraction of a millisecond as often as not.
    if (method_->WholeMillisecondsOnly()) {
      Say("napwatch-cli check: --method " + command_.method + " waits whole milliseconds only; a check waits what is "
          "left to each deadline, which needs another way to wait");
      return 2;
    }
    return 0;
  }

  Interrupts OnInterrupt() const override { return Interrupts::Stop; }

  std::vector<measure::TWorker*> Begin() override {
    atStart_ = platform::ReadCpuTimes();
    measure::CheckOptions options;
    options.watch.hiRes = command_.hiRes;
    if (command_.cpus.size() == 1) options.watch.cpu = command_.cpus.front();
    if (command_.cpus.size() > 1) options.cpus = command_.cpus;
    options.watch.method = method_.get();
    options.durationNs = command_.durationNs;
    for (const std::int64_t period : analysis::DistinctPeriods(command_.uses)) {
      measure::CheckPeriod p{period, {}};
      for (const analysis::Use& use : command_.uses) {
        if (use.periodNs == period) p.budgetsNs.push_back(use.budgetNs);
      }
      options.periods.push_back(p);
    }
    if (command_.fix) {
      // What the misses were made of: each period's samples probed, each use's misses explained apart.
      for (std::size_t p = 0; p < options.periods.size(); ++p) {
        std::vector<report::TMissSink::Budget> budgets;
        for (const analysis::Use& use : command_.uses) {
          if (use.periodNs != options.periods[p].periodNs) continue;
          explainers_.push_back(std::make_unique<report::TWatchExplainer>(command_.method, command_.hiRes));
          budgets.push_back({explainers_.back().get(), use.budgetNs});
        }
        sinks_.push_back(std::make_unique<report::TMissSink>(std::move(budgets)));
        options.periods[p].sink = sinks_.back().get();
      }
      options.fix = true;
      options.fixOptions = FixOptions(options);
      // What the fixes take at most: the CPUs' watch, the hybrid margin's search within a
      // sixth of their time, then their rounds, at least one of each setting's pair, and
      // the best two together.
      const measure::TuneOptions& t = options.fixOptions;
      const double runS = static_cast<double>(measure::RunEstimateNs(t)) / 1e9;
      const double settings = static_cast<double>(tuning_ != nullptr ? tuning_->Settings().size() : 0) + 2;
      const double fixS =
          (t.surveyCpus.empty() ? 0.0 : static_cast<double>(t.surveyNs) / 1e9) +
          std::min(static_cast<double>(t.budgetNs) / 6e9, static_cast<double>(measure::CalibrationEstimateNs(t)) / 1e9) +
          std::max(static_cast<double>(t.budgetNs) * 0.8 / 1e9, 2 * settings * runS) + 2 * runS;
      Say("napwatch-cli check: about " + report::SpanText(static_cast<double>(command_.durationNs) / 1e9 + fixS) +
          " at most: " + report::SpanText(static_cast<double>(command_.durationNs) / 1e9) +
          " of watches, then up to " + report::SpanText(fixS) +
          " of the settings that may make the uses hold (--fix); Ctrl+C ends it early with what it has measured");
    }
    options_ = options;
    platform::KeepTimerRequestsWhenHidden();
    run_ = std::make_unique<measure::TCheckRun>(options);
    return {run_.get()};
  }

  void Poll() override {
    if (!ShowsProgress()) return;
    bool fixing = false;
    const measure::TuneState fixes = run_->FixSnapshot(&fixing);
    if (fixing) {
      ShowProgress("check --fix  " + std::string(fixes.surveying ? "watching the CPUs" : "the settings") + ", " +
                   report::SpanText(static_cast<double>(fixes.surveying ? fixes.surveyNs : fixes.elapsedNs) / 1e9) +
                   " of about " + report::SpanText(static_cast<double>(command_.durationNs) / 1e9));
      return;
    }
    std::int64_t spentNs = 0;
    run_->Snapshot(&spentNs);
    ShowProgress("check  " + report::SpanText(static_cast<double>(spentNs) / 1e9) + " of " +
                 report::SpanText(static_cast<double>(command_.durationNs) / 1e9));
  }

  int Document(std::string* document) override {
    const std::vector<measure::WatchState> states = run_->Snapshot();
    const std::vector<std::vector<measure::WatchState>> byCpu = run_->CpuSnapshots();
    report_.method = command_.method;
    report_.hiRes = command_.hiRes;
    report_.cpu = command_.cpus.size() == 1 ? command_.cpus.front() : -1;
    if (command_.cpus.size() > 1) report_.cpus = command_.cpus;
    report_.durationNs = command_.durationNs;
    report_.sliceNs = run_->TurnNs();
    if (command_.cpus.size() > 1) report_.cpuUses.resize(command_.cpus.size());
    for (const analysis::Use& use : command_.uses) {
      // The use's period's watch, and its budget among that period's.
      std::size_t p = 0;
      while (options_.periods[p].periodNs != use.periodNs) ++p;
      const auto& budgets = options_.periods[p].budgetsNs;
      const std::size_t b = static_cast<std::size_t>(std::find(budgets.begin(), budgets.end(), use.budgetNs) - budgets.begin());
      report_.uses.push_back(analysis::Judge(use, command_.confidence, states[p], b));
      for (std::size_t k = 0; k < report_.cpuUses.size(); ++k) {
        report_.cpuUses[k].push_back(analysis::Judge(use, command_.confidence, byCpu[k][p], b));
      }
      for (std::size_t k = 0; k < byCpu.size(); ++k) {
        const measure::WatchState& s = byCpu[k][p];
        if (report_.failure.empty()) report_.failure = s.failure;
        if (s.movedToCpu >= 0 && report_.failure.empty()) {
          report_.failure = "its thread was moved off CPU " +
                            std::to_string(command_.cpus.empty() ? -1 : command_.cpus[std::min(k, command_.cpus.size() - 1)]) +
                            " to CPU " + std::to_string(s.movedToCpu);
        }
      }
      report_.interrupted = report_.interrupted || states[p].interrupted;
    }
    report_.settings = platform::ReadSettings(atStart_);
    if (command_.fix) {
      const platform::GrantedEnvironment granted = platform::LastGrantedEnvironment();
      const std::vector<platform::ProbeSource> sources = run_->ProbeSources();
      const std::vector<std::string> idle = run_->IdleStateNames();
      for (std::size_t u = 0; u < report_.uses.size() && u < explainers_.size(); ++u) {
        report_.uses[u].missesMadeOf = explainers_[ExplainerOf(u)]->Result(granted, report_.settings, sources, idle);
      }
      bool fixing = false;
      const measure::TuneState fixes = run_->FixSnapshot(&fixing);
      // A check stopped in its watches never came to the settings: it has no fixes to say.
      if (!fixes.results.empty() || !fixes.failure.empty()) {
        report_.fixes = analysis::JudgeFixes(command_.uses, command_.confidence, options_.fixOptions, fixes);
        if (report_.failure.empty() && !fixes.failure.empty()) report_.failure = fixes.failure;
        report_.interrupted = report_.interrupted || fixes.interrupted;
      }
    }
    report_.writtenAtUnixMs = CheckClockUnixMs();
    *document = report::RenderCheck(command_.format, report_);
    return 0;
  }

  int Status() override {
    // A failure gives status 1 whatever the verdicts say; they decide the status only when there
    // was none.
    if (!report_.failure.empty()) {
      Say("napwatch-cli: the check ended early: " + report_.failure);
      return 1;
    }
    return analysis::CheckStatus(report_);
  }

 private:
  // The fixes' tune: every distinct period in each run of a pair, for the same time as the
  // watches in all; the survey for the quietest CPU over every CPU allowed, at the shortest
  // period; the baseline as the check waited.
  measure::TuneOptions FixOptions(const measure::CheckOptions& check) const {
    measure::TuneOptions t;
    t.tuning = tuning_.get();
    t.waitsNs.clear();
    std::int64_t shortest = check.periods.front().periodNs;
    for (const measure::CheckPeriod& p : check.periods) {
      t.waitsNs.push_back(p.periodNs);
      t.gridBudgetsNs.push_back(*std::min_element(p.budgetsNs.begin(), p.budgetsNs.end()));
      shortest = std::min(shortest, p.periodNs);
    }
    t.budgetNs = command_.durationNs;
    // About three rounds of some nine candidates, each pair two runs; at least 50 periods of
    // the longest period a run.
    const auto periods = static_cast<std::int64_t>(t.waitsNs.size());
    const std::int64_t longest = *std::max_element(t.waitsNs.begin(), t.waitsNs.end());
    t.gridRunNs = std::max<std::int64_t>(command_.durationNs / (2 * 9 * 3 * periods), 50 * longest);
    // On the check's one CPU, as its watches ran; over several, where the system puts it.
    t.cpu = command_.cpus.size() == 1 ? command_.cpus.front() : -1;
    t.hiRes = command_.hiRes;
    t.baselineMethod = command_.method.empty() ? "sleep" : command_.method;
    // The quietest of the check's CPUs, where it names several; else of every CPU allowed.
    const std::vector<int> allowed = command_.cpus.size() > 1 ? command_.cpus : platform::AllowedCpus();
    if (allowed.size() > 1) {
      t.surveyCpus = allowed;
      t.surveyNs = std::clamp<std::int64_t>(command_.durationNs / 10, 2'000'000'000, 30'000'000'000);
      t.surveyPeriodNs = shortest;
    }
    return t;
  }

  // The explainer of use u: the explainers are made period by period, in the uses' order.
  std::size_t ExplainerOf(std::size_t u) const {
    std::size_t k = 0;
    for (const measure::CheckPeriod& p : options_.periods) {
      for (std::size_t v = 0; v < command_.uses.size(); ++v) {
        if (command_.uses[v].periodNs != p.periodNs) continue;
        if (v == u) return k;
        ++k;
      }
    }
    return k;
  }

  CheckCommand command_;
  std::unique_ptr<platform::TTuning> tuning_;  // outlives the run, whose fixes apply it
  std::vector<std::unique_ptr<report::TWatchExplainer>> explainers_;  // with --fix: one a use
  std::vector<std::unique_ptr<report::TMissSink>> sinks_;             // one a period
  // Must stay declared above run_: members are destroyed in reverse order, so the run goes first
  // and never holds a dangling pointer to its method.
  std::unique_ptr<platform::TWaitMethod> method_;  // outlives the run, which waits with it
  platform::CpuTimes atStart_;
  measure::CheckOptions options_;
  std::unique_ptr<measure::TCheckRun> run_;
  analysis::CheckReport report_;
};

}  // namespace

int CheckMain(int argc, const char* const* argv) {
  Parsed parsed;
  std::optional<CheckCommand> command = ParseCheck(argc, argv, &parsed);
  // Without a command, parsed already holds the text to print and the status, for bad arguments
  // and for help alike.
  if (!command) return Answer(parsed);
  TCheckLife life(std::move(*command));
  return Drive(life);
}

}  // namespace cli
