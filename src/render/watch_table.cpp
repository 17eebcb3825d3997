/*
 * Renders the results of a watch as strings: a table to read, OpenMetrics text to scrape, the
 * trace file's contents and a one-line status. The functions keep no state of their own and write
 * nothing themselves, so each call depends on the report passed in. WatchTable lays down its
 * sections in a fixed order and leaves out those whose data or option is absent, handing the
 * per-CPU parts to CpuRanking and CpuExplanations. Times arrive as integer nanoseconds and are
 * converted only as they are printed. An empty histogram has no quantiles, so its count is tested
 * first, and the gap is shown as "-" in tables and NaN in metrics.
 */
#include "render/watch_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/safe_text.h"
#include "render/explanation_text.h"
#include "render/formats.h"
#include "render/text_table.h"

namespace report {
namespace {

using measure::OvershootHistogram;

// Nanoseconds in, microseconds with one decimal out, without the unit: 12,340 ns gives 12.3. The
// column heading or the text around it has to say "us".
std::string Us(std::int64_t ns) { return FixedText(static_cast<double>(ns) / 1000.0, 1); }

// Nanoseconds in, seconds with three decimals out, so anything finer than a millisecond is lost:
// fit for positions in the watch, not for overshoots.
std::string Seconds(std::int64_t ns) { return FixedText(static_cast<double>(ns) / 1e9, 3); }

// Bucket bounds of the OpenMetrics histogram, each a boundary of the histogram's bins, so
// that every cumulative count is exact.
constexpr std::int64_t kBucketNs[] = {1'000,       2'000,       5'000,       10'000,        20'000,       50'000,
                                      100'000,     200'000,     500'000,     1'000'000,     2'000'000,    5'000'000,
                                      10'000'000,  20'000'000,  50'000'000,  100'000'000,   200'000'000,  512'000'000,
                                      1'024'000'000, 4'096'000'000, OvershootHistogram::kTopNs};

// The cumulative count a histogram bucket needs. It starts from the early wake-ups, which lie
// below the first bin and so under every bound, then adds whole bins.
std::uint64_t AtOrBelow(const OvershootHistogram& h, std::int64_t boundNs) {
  std::uint64_t n = h.Below();
  // Stops at the first bin that reaches past the bound, which relies on UpperNs rising with the
  // bin. A bound inside a bin would drop that whole bin from the count. That is why kBucketNs has
  // 512 ms and not 500 ms: from 256 ms the bins are 8 ms wide, and 244 / 8 = 30.5 is no whole
  // number of bins.
  for (int bin = 0; bin < OvershootHistogram::kBins && OvershootHistogram::UpperNs(bin) <= boundNs; ++bin) {
    n += h.BinCount(bin);
  }
  return n;
}

// Writes the shortest digits that read back as the same double, whatever the locale: 0.001 stays
// "0.001", and a millionth becomes "1e-06". NaN is spelled out first because to_chars would write
// it in lower case. The shortest form of a double fits easily in 32 bytes, so the result's error
// code is not looked at.
std::string MetricNumber(double value) {
  if (std::isnan(value)) return "NaN";
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// With a thread on each CPU and --explain: each CPU's split as shares of its own overshoot,
// the quietest first, so that the cause of a noisy CPU shows beside a quiet one's.
std::string CpuExplanations(const WatchReport& r) {
  // The causes' columns as the latest wake-ups' table names them.
  std::vector<std::vector<std::string>> rows{
      {"cpu", "probed", "mean us", "rq wait", "slack", "idle", "tick", "rest", "holder named"}};
  for (const CpuWatch* c : QuietestFirst(r.cpus)) {
    if (!c->explanation) continue;
    const Explanation& x = *c->explanation;
    // A CPU may have an explanation and no probed wait yet; the test on samples keeps the mean
    // from dividing by zero.
    std::vector<std::string> row{std::to_string(c->cpu), std::to_string(x.samples),
                                 x.samples > 0 ? FixedText(x.totalUs / static_cast<double>(x.samples), 1) : "-"};
    // The cells are pushed in the order of kCauses, so the five headings from "rq wait" to "rest"
    // have to stand in that same order.
    for (const Cause cause : kCauses) {
      const bool measured = x.measured[static_cast<std::size_t>(cause)];
      // "-" says that the cause was not measured, which differs from a measured share of 0%. "<="
      // marks a share that is only an upper bound.
      row.push_back(!measured ? "-" : (x.Bound(cause) ? "<=" : "") + FixedText(100.0 * x.Share(cause), 0) + "%");
    }
    row.push_back(x.holderWanted == 0 ? "-" : std::to_string(x.holderNamed) + " of " + std::to_string(x.holderWanted));
    rows.push_back(row);
  }
  // Only the heading row is there, so no CPU had an explanation. The empty string lets WatchTable
  // append the result without a test.
  if (rows.size() == 1) return "";
  return "\n" + Wrapped("why late on each CPU, the quietest first: each cause's share of that CPU's overshoot, and its mean over the probed waits (run-queue "
                         "wait, timer slack, idle exit, tick rounding, the rest: the wake-up path; a bound shown as one); holder named: of the waits long enough "
                         "behind another thread to look for it, those whose holder a look named (the looks keep to a "
                         "twentieth of the watch's time, so a busy CPU's waits are not all looked at)",
                         100, "# ") +
         AlignedTable(rows);
}

// The table of a watch with a thread on each CPU: each CPU's figures, the quietest first.
std::string CpuRanking(const WatchReport& r) {
  // The columns after "max us" are optional. Each has the same condition here and in the loop
  // below, in the same order; changing one side alone would shift cells under the wrong heading.
  std::vector<std::vector<std::string>> rows{{"cpu", "samples", "p50 us", "p99 us", "p99.9 us", "max us"}};
  if (r.options.grid) rows[0].push_back("missed");
  if (r.options.thresholdNs >= 0) rows[0].push_back("spikes");
  // One CPU with a readable CPU time is enough to open the column; a CPU whose percentage is
  // negative, meaning not known, then gets "-" in it.
  const bool cpuTimes = std::any_of(r.cpus.begin(), r.cpus.end(), [](const CpuWatch& c) { return CpuPercent(c.state) >= 0; });
  if (cpuTimes) rows[0].push_back("cpu time %");
  std::string failures;
  for (const CpuWatch* c : QuietestFirst(r.cpus)) {
    const OvershootHistogram& h = c->state.total;
    auto q = [&h](double fraction) { return h.Count() ? Us(h.QuantileNs(fraction)) : std::string("-"); };
    std::vector<std::string> row{std::to_string(c->cpu), std::to_string(h.Count()), q(0.5), q(0.99), q(0.999),
                                 h.Count() ? Us(h.MaxNs()) : std::string("-")};
    if (r.options.grid) row.push_back(std::to_string(c->state.missedPeriods));
    if (r.options.thresholdNs >= 0) row.push_back(std::to_string(c->state.spikeCount));
    if (cpuTimes) row.push_back(CpuPercent(c->state) >= 0 ? FixedText(CpuPercent(c->state), 2) : std::string("-"));
    rows.push_back(row);
    // Failures are gathered apart and added after the table, since a comment line between rows
    // would break it up.
    if (!c->state.failure.empty()) failures += "# cpu " + std::to_string(c->cpu) + ": " + c->state.failure + "\n";
    if (c->state.movedToCpu >= 0) failures += Wrapped("cpu " + std::to_string(c->cpu) + ": " + CpuLeftText(*c), 100, "# ");
  }
  return "\n# each CPU on its own thread, the quietest first (by p99.9, then the maximum):\n" + AlignedTable(rows) + failures;
}

}  // namespace

// Writes the families one after another, each with its HELP and TYPE lines first and then a sample
// for each series. OpenMetrics wants the lines of a family together, which is why every family
// loops over the series anew instead of each series writing all its families.
std::string WatchOpenMetrics(const WatchReport& r) {
  const std::string labels = "mode=\"" + std::string(ModeName(r.options.hiRes)) + "\",period=\"" +
                             (r.options.sweep ? std::string("sweep") : FixedText(r.options.periodNs / 1e6, 3) + "ms") +
                             "\"" +
                             (r.options.method == nullptr ? std::string() : std::string(",method=\"") + r.options.method->Name() + "\"");
  // One series a family for a watch on one thread; with a thread on each CPU, one a CPU,
  // labelled with it, and no whole beside them (a sum over the label would count it twice).
  std::vector<std::pair<std::string, const measure::WatchState*>> series;
  // The series hold pointers into the report, not copies of the states, so they are good only
  // while r is.
  if (r.cpus.empty()) {
    series.emplace_back(labels, &r.state);
  } else {
    for (const CpuWatch& c : r.cpus) series.emplace_back(labels + ",cpu=\"" + std::to_string(c.cpu) + "\"", &c.state);
  }
  std::string out;
  // Has to be called just before the samples of the family it names. The name given for a counter
  // is without "_total", which only its sample lines carry.
  auto family = [&out](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  family("napwatch_watch_overshoot_seconds", "histogram",
         "How much later than asked each wait of the watch returned, since the watch began.");
  for (const auto& [l, state] : series) {
    const OvershootHistogram& h = state->total;
    for (const std::int64_t bound : kBucketNs) {
      // The metric's unit is the second, so bounds are divided on the way out: 2,000 ns becomes
      // le="2e-06". The counts are cumulative, each bucket including the ones before it.
      out += "napwatch_watch_overshoot_seconds_bucket{" + l + ",le=\"" + MetricNumber(bound / 1e9) + "\"} " +
             std::to_string(AtOrBelow(h, bound)) + "\n";
    }
    // The +Inf bucket and the _count line below must agree, so both take Count() rather than a sum
    // over the bins.
    out += "napwatch_watch_overshoot_seconds_bucket{" + l + ",le=\"+Inf\"} " + std::to_string(h.Count()) + "\n";
    // A sum is a counter and may not fall: with an early wake-up it is left out.
    if (h.Below() == 0) {
      out += "napwatch_watch_overshoot_seconds_sum{" + l + "} " + MetricNumber(static_cast<double>(h.SumNs() / 1e9L)) + "\n";
    }
    out += "napwatch_watch_overshoot_seconds_count{" + l + "} " + std::to_string(h.Count()) + "\n";
  }
  // "quantile" is the label of a summary; these are gauges worked out from the histogram.
  family("napwatch_watch_overshoot_percentile_seconds", "gauge",
         "Percentiles of the overshoot since the watch began, from its histogram (nearest rank, bin upper bound).");
  for (const auto& [l, state] : series) {
    const OvershootHistogram& h = state->total;
    for (const Quantile& q : kQuantiles) {
      // With no samples the series is still written, as NaN: a 0 would claim that the waits were
      // on time.
      out += "napwatch_watch_overshoot_percentile_seconds{" + l + ",percentile=\"" + q.label + "\"} " +
             (h.Count() ? MetricNumber(h.QuantileNs(q.fraction) / 1e9) : std::string("NaN")) + "\n";
    }
  }
  family("napwatch_watch_overshoot_max_seconds", "gauge", "The largest overshoot since the watch began.");
  for (const auto& [l, state] : series) {
    const OvershootHistogram& h = state->total;
    out += "napwatch_watch_overshoot_max_seconds{" + l + "} " + (h.Count() ? MetricNumber(h.MaxNs() / 1e9) : std::string("NaN")) + "\n";
  }
  // The two interval families are announced only if at least one series has an interval to report.
  // Series without one are skipped inside the loops, because back() on an empty container is
  // undefined.
  const bool anyInterval = std::any_of(series.begin(), series.end(), [](const auto& s) { return !s.second->intervals.empty(); });
  if (anyInterval) {
    family("napwatch_watch_interval_p99_seconds", "gauge", "The p99 overshoot of the latest interval.");
    for (const auto& [l, state] : series) {
      if (!state->intervals.empty()) out += "napwatch_watch_interval_p99_seconds{" + l + "} " + MetricNumber(state->intervals.back().p99Ns / 1e9) + "\n";
    }
    family("napwatch_watch_interval_max_seconds", "gauge", "The largest overshoot of the latest interval.");
    for (const auto& [l, state] : series) {
      if (!state->intervals.empty()) out += "napwatch_watch_interval_max_seconds{" + l + "} " + MetricNumber(state->intervals.back().maxNs / 1e9) + "\n";
    }
  }
  // A negative threshold means none was set; 0 is a threshold like any other and gets its counter,
  // even while no spike has been counted.
  if (r.options.thresholdNs >= 0) {
    family("napwatch_watch_spikes", "counter", "Waits whose overshoot passed the threshold, since the watch began.");
    for (const auto& [l, state] : series) out += "napwatch_watch_spikes_total{" + l + "} " + std::to_string(state->spikeCount) + "\n";
  }
  if (r.options.grid) {
    family("napwatch_watch_missed_periods", "counter", "Deadlines of the grid passed outright by a later wake-up, since the watch began.");
    for (const auto& [l, state] : series) out += "napwatch_watch_missed_periods_total{" + l + "} " + std::to_string(state->missedPeriods) + "\n";
  }
  family("napwatch_watch_last_write_timestamp_seconds", "gauge", "When this file was written, in seconds since 1970.");
  // Milliseconds become seconds with their fraction kept: 1,500 gives 1.5. A scraper can tell from
  // this value that the file is no longer being rewritten.
  out += "napwatch_watch_last_write_timestamp_seconds " + MetricNumber(r.writtenAtUnixMs / 1000.0) + "\n";
  // OpenMetrics requires this as the last line, so a new family has to go above it.
  out += "# EOF\n";
  return out;
}

// The figures at the top come from r.state; the per-CPU sections further down read r.cpus. Lines
// outside the tables start with "# ", so that a reader of the rows can skip them.
std::string WatchTable(const WatchReport& r) {
  const measure::WatchState& s = r.state;
  const OvershootHistogram& h = s.total;
  std::string out = std::string("# napwatch-cli ") + NAPWATCH_VERSION + " watch: " + ModeName(r.options.hiRes) +
                    " timing, " + WatchPeriodText(r.options) +
                    (r.options.method == nullptr ? std::string() : std::string(", ") + r.options.method->Name()) +
                    ", stopped by " + StoppedBy(r) + "\n";
  if (!r.cpus.empty()) {
    std::string list;
    for (const CpuWatch& c : r.cpus) list += (list.empty() ? "" : ", ") + std::to_string(c.cpu);
    out += "# a measuring thread kept on each of CPUs " + list + "; the first table is of all their samples together\n";
  }
  if (!s.failure.empty()) out += "# a system call failed, which ended the watch: " + s.failure + "\n";
  if (!r.settings.empty()) {
    std::string text;
    for (const Setting& item : r.settings) {
      if (!text.empty()) text += "; ";
      // A setting that could not be read stays in the list with its reason, rather than vanishing
      // as though it had not been looked at.
      text += item.key + " " + (item.unreadable.empty() ? item.value : "unreadable (" + item.unreadable + ")");
    }
    out += Wrapped("settings: " + text, 100, "# ");
  }
  if (r.grantedRead) out += Wrapped("granted: " + GrantedText(r.granted, r.options.hiRes), 100, "# ");
  out += "# " + std::to_string(h.Count()) + " samples in " + Seconds(s.elapsedNs) + " s";
  // The mean needs at least one sample to divide by. A busy time of 5,000,000 ns over 1,000
  // samples gives 5.00 us a sample.
  if (h.Count() > 0) {
    out += "; the loop's own time beyond the waits: " +
           FixedText(static_cast<double>(s.busyNs) / 1e3 / static_cast<double>(h.Count()), 2) + " us a sample";
  }
  out += "\n";
  // Shown only if a raw file was asked for and writing it failed. The number of samples in it is
  // exact only when rawCounted is set; otherwise the text gives it as an upper limit.
  if (!r.rawFile.empty() && !s.rawFailure.empty()) {
    out += Wrapped("raw samples: " + platform::SafeText(r.rawFile) + " could not be written (" + s.rawFailure +
                       "): it holds " + (r.rawCounted ? "the first " : "at most the first ") +
                       std::to_string(s.rawSamples) + " of the " + std::to_string(h.Count()) + " samples" +
                       (r.rawCounted ? ", each line whole" : ""),
                   100, "# ");
  }
  if (r.memoryLockAsked) {
    out += r.memoryNotLocked.empty()
               ? "# memory: locked for the watch (a page the loop has used stays in RAM)\n"
               : Wrapped("memory: not locked (" + r.memoryNotLocked +
                             "): a page of the loop's taken from RAM would add its fault to the lateness",
                         100, "# ");
  }
  if (r.options.grid) {
    out += Wrapped("on a fixed grid: each deadline a period after the last, the overshoot measured from it; " +
                       std::to_string(s.missedPeriods) + (s.missedPeriods == 1 ? " period" : " periods") +
                       " missed outright (a wake-up after the next deadline)" +
                       (s.periodsPassedByLooks == 0
                            ? std::string()
                            : "; " + std::to_string(s.periodsPassedByLooks) +
                                  (s.periodsPassedByLooks == 1 ? " deadline" : " deadlines") +
                                  " passed while the watch itself looked between two waits (for the CPU's holder, "
                                  "at the kernel's events), not measured"),
                   100, "# ");
  }
  // A negative percentage means the CPU time is not known, and the line is left out; a true 0 is
  // printed.
  if (CpuPercent(s) >= 0) {
    out += "# the measuring thread's CPU time: " + FixedText(CpuPercent(s), 2) + " % of the watch's time" +
           (s.cpuSource.empty() ? "" : " (" + s.cpuSource + ")") + "\n";
  }
  if (h.Count() > 0) {
    std::vector<std::vector<std::string>> rows{{"overshoot us", "min", "mean", "p50", "p99", "p99.9", "p99.99", "max"}};
    std::vector<std::string> row{"", Us(h.MinNs()), FixedText(h.MeanNs() / 1e3, 1)};
    // One cell for each entry of kQuantiles, between the mean and the maximum. The heading above
    // names four percentiles by hand, so a change to kQuantiles needs the same change there. The
    // empty first cell of the row stands under the title "overshoot us".
    for (const Quantile& q : kQuantiles) row.push_back(Us(h.QuantileNs(q.fraction)));
    row.push_back(Us(h.MaxNs()));
    rows.push_back(row);
    out += AlignedTable(rows);
    out += "# quantiles from the histogram: nearest rank, the upper bound of the bin that holds it (bins of\n"
           "# 1 us up to 1 ms, 32 per doubling above: 31.25 us at 1 ms, 250 us at 8 ms); min, mean and max are\n"
           "# exact\n";
    if (h.Below() > 0 || h.Above() > 0) {
      out += "# below 0 (woke early): " + std::to_string(h.Below()) + "; above 16.384 s: " + std::to_string(h.Above()) + "\n";
    }
  }
  if (!r.cpus.empty()) out += CpuRanking(r);
  if (!s.intervals.empty()) {
    // Only the latest intervals are kept, so the number of rows may be smaller than the number of
    // intervals done; the heading gives both.
    out += "\n# intervals of " + Seconds(r.options.intervalNs) + " s (the latest " +
           std::to_string(s.intervals.size()) + " of " + std::to_string(s.intervalsDone) + ")\n";
    std::vector<std::vector<std::string>> rows{{"from s", "to s", "samples", "p99 us", "max us"}};
    for (const measure::WatchInterval& i : s.intervals) {
      rows.push_back({Seconds(i.startNs), Seconds(i.endNs), std::to_string(i.count), Us(i.p99Ns), Us(i.maxNs)});
    }
    out += AlignedTable(rows);
  }
  // With a thread on each CPU, each keeps its own intervals.
  if (std::any_of(r.cpus.begin(), r.cpus.end(), [](const CpuWatch& c) { return !c.state.intervals.empty(); })) {
    out += "\n# each CPU's intervals of " + Seconds(r.options.intervalNs) + " s (the latest " +
           std::to_string(measure::kKeptIntervals) + " at most of each)\n";
    std::vector<std::vector<std::string>> rows{{"cpu", "from s", "to s", "samples", "p99 us", "max us"}};
    // The rows follow the order of r.cpus, with a CPU's intervals together, and not the
    // quietest-first order of CpuRanking.
    for (const CpuWatch& c : r.cpus) {
      for (const measure::WatchInterval& i : c.state.intervals) {
        rows.push_back({std::to_string(c.cpu), Seconds(i.startNs), Seconds(i.endNs), std::to_string(i.count), Us(i.p99Ns),
                        Us(i.maxNs)});
      }
    }
    out += AlignedTable(rows);
  }
  if (r.options.thresholdNs >= 0) {
    out += "\n# spikes over " + Us(r.options.thresholdNs) + " us: " + std::to_string(s.spikeCount);
    // The first entry of worstSpikes is taken as the worst one. spikeCount is a separate number
    // and can be larger than the list is long.
    if (s.spikeCount > 0 && !s.worstSpikes.empty()) out += ", the worst " + Us(s.worstSpikes.front().overshootNs) + " us at " +
                                 Seconds(s.worstSpikes.front().atNs) + " s";
    out += "\n";
    if (!s.worstSpikes.empty()) {
      // The first spike decides the columns for the whole table, as the rows share one heading.
      // This rests on a watch having probed either all of its listed spikes or none.
      const bool probed = s.worstSpikes.front().probed;
      // The probed columns end with a "cpu" of their own, so the plain one is added only without
      // them.
      const bool onCpus = !probed && !r.cpus.empty();
      std::vector<std::vector<std::string>> rows{{"at s", "asked ms", "late us"}};
      if (onCpus) rows[0].push_back("cpu");
      if (probed) rows[0].insert(rows[0].end(), {"rq wait us", "slack us", "rest us", "preempt", "irq", "cpu"});
      std::string holders;
      for (std::size_t k = 0; k < s.worstSpikes.size() && k < 10; ++k) {
        const measure::WatchSpike& spike = s.worstSpikes[k];
        std::vector<std::string> row{Seconds(spike.atNs), FixedText(spike.requestedNs / 1e6, 3), Us(spike.overshootNs)};
        if (onCpus) row.push_back(std::to_string(spike.cpu));
        if (probed) {
          const platform::SampleEvidence& e = spike.evidence;
          // The spike's split, as a run's explanation gives it.
          const Attribution a = SpikeAttribution(r, spike);
          // One cause as a table cell: its part in microseconds, "<=" in front if it is only a
          // bound, "-" if it was not measured.
          auto part = [&a](Cause c) {
            return a.Measured(c) ? (a.Bound(c) ? "<=" : "") + FixedText(a.Part(c), 1) : std::string("-");
          };
          // Idle exit and tick rounding have no column here, so the three parts need not add up to
          // "late us".
          row.push_back(part(Cause::RunQueueWait));
          row.push_back(part(Cause::TimerSlack));
          row.push_back(part(Cause::WakeUpPath));
          if (e.holder.tid >= 0) {
            // Makes a hanging indent. Wrapped puts "#     " before the lines; substr(6) cuts those
            // six characters off the first one, which gets the shorter "#   " instead, so that
            // continuation lines stand two columns deeper. The 6 has to stay equal to the prefix's
            // length.
            holders += "#   " + Wrapped("at " + Seconds(spike.atNs) + " s: " + HolderText(e.holder), 100, "#     ").substr(6);
          }
          // In these three readings a negative value means not read and shows as "-", so that it
          // is not taken for a count of 0 or for CPU 0.
          row.push_back(e.involuntarySwitches < 0 ? "-" : std::to_string(e.involuntarySwitches));
          row.push_back(e.interrupts < 0 ? "-" : std::to_string(e.interrupts));
          row.push_back(e.cpuBefore < 0 ? "-" : std::to_string(e.cpuBefore));
        }
        rows.push_back(row);
      }
      out += "# the worst (all of the first and worst 100 are in --format json):\n";
      out += AlignedTable(rows);
      if (!holders.empty()) out += "# who held the CPU in them:\n" + holders;
    }
  }
  // Waits for the watch to be finished: until then the worst spike may still be replaced by a
  // later one. A negative atNs means that no spike was kept, and the events are counted by their
  // line ends.
  if (!r.traceFile.empty() && r.finished) {
    const measure::WatchTrace& t = s.worstTrace;
    out += t.atNs < 0 ? "# the kernel's events: none kept, as no wait passed the threshold\n"
                      : Wrapped("the kernel's events around the worst spike (" + Us(t.overshootNs) + " us at " +
                                    Seconds(t.atNs) + " s): " +
                                    std::to_string(std::count(t.events.begin(), t.events.end(), '\n')) + " in " +
                                    platform::SafeText(r.traceFile) + (t.failure.empty() ? "" : "; " + platform::SafeText(t.failure)),
                                100, "# ");
  }
  if (r.explanation) {
    const Explanation& x = *r.explanation;
    out += "\n" + ExplanationText(x, "why late over the watch: " + std::to_string(x.samples) + " probed waits" +
                                        (r.options.sweep ? " of 1 to 69 ms" : ""),
                                    false);
    // The spikes apart: what a loop misses its deadlines by is the tail, not the total.
    if (!x.tail.empty()) {
      const Explanation& t = x.tail.front();
      // A threshold of 0 or more names the tail by it; a negative one means the tail was taken as
      // the worst 1%.
      std::string which = x.tailThresholdUs >= 0 ? "the " + std::to_string(x.tailWaits) + " waits over " +
                                                       FixedText(x.tailThresholdUs, 0) + " us"
                                                 : "the worst 1%, " + std::to_string(x.tailWaits) + " waits";
      // Fewer explained samples than tail waits means that only the worst of them were explained.
      // With 250 waits over 500 us and 100 samples it reads "the 250 waits over 500 us, the worst
      // 100 of them".
      if (t.samples < x.tailWaits) which += ", the worst " + std::to_string(t.samples) + " of them";
      out += "\n" + ExplanationText(t, "why the spikes were late: " + which, false);
    }
  }
  out += CpuExplanations(r);
  return out;
}

// Without a kept spike the result is still a valid file of comment lines that says why it has no
// events, so its reader need not guess from an empty one.
std::string WorstTraceText(const WatchReport& r) {
  const measure::WatchTrace& t = r.state.worstTrace;
  std::string out = std::string("# napwatch-cli ") + NAPWATCH_VERSION + " watch: the kernel's events around the worst spike\n";
  if (t.atNs < 0) {
    return out + "# no wait was later than the threshold of " + Us(r.options.thresholdNs) + " us: no events kept\n";
  }
  out += "# the wait that began at " + Seconds(t.atNs) + " s into the watch, " + Us(t.overshootNs) + " us late\n";
  // Six decimals of a second are whole microseconds, fine enough to find the span's ends among the
  // time stamps of the events below.
  out += "# the events from " + FixedText(t.fromMonoNs / 1e9, 6) + " to " + FixedText(t.toMonoNs / 1e9, 6) +
         " s on the trace's clock (mono): from " + Us(measure::kTraceBeforeNs) + " us before the wait began to " +
         Us(measure::kTraceAfterNs) + " us after it ended\n";
  // A failure is noted in the heading and does not end the function: whatever events were read
  // still follow.
  if (!t.failure.empty()) out += "# they could not be read: " + platform::SafeText(t.failure) + "\n";
  return out + t.events;
}

// A sweep has no single period, so periodNs is not looked at for one.
std::string WatchPeriodText(const measure::WatchOptions& options) {
  if (options.sweep) return "sweep 0 to 69 ms";
  // Whole microseconds in three decimals; a period finer than that in all six it was given.
  return "period " + FixedText(options.periodNs / 1e6, options.periodNs % 1000 == 0 ? 3 : 6) + " ms";
}

std::string WatchLiveLine(const measure::WatchState& state) {
  const std::int64_t seconds = state.elapsedNs / 1'000'000'000;
  char clock[32];
  // Hours are neither padded nor wrapped at a day, while minutes and seconds take two digits:
  // 5,025 s shows as 1:23:45. The casts make the arguments match %lld on platforms where
  // std::int64_t is a long.
  std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  const measure::OvershootHistogram& h = state.total;
  std::string line = std::string("watch ") + clock + "  " + std::to_string(h.Count()) + " samples";
  if (h.Count() > 0) {
    line += "  p99 " + Us(h.QuantileNs(0.99)) + " us  max " + Us(h.MaxNs()) + " us";
  }
  // Shown from the first spike on; a watch without a threshold and one without spikes so far look
  // the same here.
  if (state.spikeCount > 0) line += "  spikes " + std::to_string(state.spikeCount);
  return line;
}

// Meant for a CPU whose movedToCpu is 0 or more, as CpuRanking checks before calling; the function
// itself does not test it and would print a negative number as the CPU.
std::string CpuLeftText(const CpuWatch& c) {
  return "its thread was moved to CPU " + std::to_string(c.state.movedToCpu) + " after " +
         std::to_string(c.state.total.Count()) +
         " samples (the CPU was taken offline, or another program changed the thread's affinity); its watch ended "
         "there, and no later sample is counted as this CPU's";
}

}  // namespace report
