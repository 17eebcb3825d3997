/*
 * Draws two pictures as SVG text: a watch, with its histogram above its intervals over time, and a
 * set of runs, with one line per timing and method. The data is first reduced to plain structures
 * in the units of the axes (WatchPlotOf, RunSeriesOf); WatchSvg and RunsSvg then choose the ranges
 * of a Panel and append the markup that the helpers return. A panel's ranges have to be final
 * before anything is drawn with it, since its X and Y turn values into pixels at once. SVG paints
 * in document order, so what is appended later covers what came before.
 */
#include "render/plot_svg.h"

#include <algorithm>
#include <cmath>

#include "measure/environment.h"
#include "render/text_table.h"
#include "render/watch_table.h"

namespace report {
namespace {

// Width of both pictures in pixels. The panels start at 80 and are 780 wide, so they end at 860
// and leave the 40 on the right that Legend keeps free too.
constexpr double kWidth = 900;
constexpr const char* kFont = "DejaVu Sans, Liberation Sans, Arial, sans-serif";
// Taken modulo their number, so the ninth series has the first one's colour again. The intervals
// take them in pairs, p99 at an even index and the maximum at the odd one after it, which needs an
// even number of colours.
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};

// A step of 1, 2 or 5 times a power of ten that cuts span into about ticks parts.
double NiceStep(double span, int ticks) {
  // Written as a negation so that NaN, too, gives 1. The step is never 0 for such a span, which
  // the loops that add it up need in order to end.
  if (!(span > 0)) return 1;
  const double raw = span / ticks;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / magnitude;
  // Rounds up, so there are no more parts than asked. A span of 300 with 8 ticks: raw is 37.5,
  // magnitude 10, f 3.75, so the step is 50 and makes 6 parts.
  return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * magnitude;
}

// Coordinates are written to a tenth of a pixel.
std::string Num(double v) { return FixedText(v, 1); }

std::string TickText(double value, double step) {
  // As many decimals as the step needs: 0.5 gives 1, 0.02 gives 2. The 1e-9 keeps a rounding error
  // in the logarithm of 0.01 from asking for a third.
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  return FixedText(value, decimals);
}

// The label of ten to the power k: -2 gives "0.01", 3 gives "1000", and from 7 up or -4 down it is
// in the form "1e7".
std::string DecadeText(int k) {
  if (k >= -3 && k <= 6) return FixedText(std::pow(10.0, k), k < 0 ? -k : 0);
  return "1e" + std::to_string(k);
}

// A plot area and the ranges its two axes show.
struct Panel {
  double left, top, width, height;
  double x0, x1;  // linear
  double y0, y1;  // linear, or log10 of the values with logY
  bool logY = false;

  // Nothing is clamped: a value outside the range lands outside the frame. x0 and x1 have to
  // differ, as y0 and y1 do in Y, because their difference is the divisor.
  double X(double x) const { return left + (x - x0) / (x1 - x0) * width; }
  // Takes the value itself even on a log axis, where it has to be above 0. SVG counts y downwards,
  // hence the subtraction from the bottom. With top 70, height 300 and an axis from 0.5 to 100, a
  // count of 10 lies 1.301 / 2.301 of the way up, at y = 200.4.
  double Y(double y) const {
    const double v = logY ? std::log10(y) : y;
    return top + height - (v - y0) / (y1 - y0) * height;
  }
  double Bottom() const { return top + height; }
};

// Only text is escaped. extra goes into the tag as it is, so it has to begin with a space and be
// whole attributes.
std::string Text(double x, double y, const std::string& text, const char* anchor = "middle", int size = 12,
                 const char* extra = "") {
  return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" text-anchor=\"" + anchor + "\" font-size=\"" +
         std::to_string(size) + "\"" + extra + ">" + XmlEscaped(text) + "</text>\n";
}

// style is a run of finished attributes, put into the tag unescaped.
std::string Line(double x1, double y1, double x2, double y2, const char* style) {
  return "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" + Num(y2) + "\" " + style +
         "/>\n";
}

// The frame, the grid and the tick labels of a panel, and the axes' titles.
std::string Axes(const Panel& p, double xStep, const std::string& xTitle, const std::string& yTitle) {
  std::string out = "<g class=\"axes\">\n";
  out += "<rect x=\"" + Num(p.left) + "\" y=\"" + Num(p.top) + "\" width=\"" + Num(p.width) + "\" height=\"" +
         Num(p.height) + "\" fill=\"none\" stroke=\"#444\"/>\n";
  // Adding up the step gathers rounding errors: three times 0.1 is a little over 0.3. The
  // millionth of a step lets the last tick through all the same.
  for (double x = p.x0; x <= p.x1 + xStep * 1e-6; x += xStep) {
    out += Line(p.X(x), p.top, p.X(x), p.Bottom(), "stroke=\"#ddd\"");
    out += Text(p.X(x), p.Bottom() + 16, TickText(x, xStep));
  }
  if (p.logY) {
    // A line at each whole power of ten in the range. The ends are already logarithms: a scale
    // that starts at 0.5 has y0 = -0.301, so its first line is at k = 0, a value of 1. The 1e-9
    // keeps an end that is itself a power of ten.
    for (int k = static_cast<int>(std::ceil(p.y0 - 1e-9)); k <= static_cast<int>(std::floor(p.y1 + 1e-9)); ++k) {
      const double y = p.Y(std::pow(10.0, k));
      out += Line(p.left, y, p.left + p.width, y, "stroke=\"#ddd\"");
      out += Text(p.left - 6, y + 4, DecadeText(k), "end");
    }
  } else {
    const double yStep = NiceStep(p.y1 - p.y0, 5);
    // Starts at the first multiple of the step in the range, so the labels are round numbers even
    // if the axis begins between two.
    for (double y = std::ceil(p.y0 / yStep) * yStep; y <= p.y1 + yStep * 1e-6; y += yStep) {
      out += Line(p.left, p.Y(y), p.left + p.width, p.Y(y), "stroke=\"#ddd\"");
      out += Text(p.left - 6, p.Y(y) + 4, TickText(y, yStep), "end");
    }
  }
  out += Text(p.left + p.width / 2, p.Bottom() + 34, xTitle);
  const double yMid = p.top + p.height / 2;
  // Turned about its own anchor point, so it stays centred on the axis and reads upwards. The
  // temporary string behind c_str() lives until the end of this statement, which outlasts the
  // call.
  out += Text(p.left - 52, yMid, yTitle, "middle", 12,
              (" transform=\"rotate(-90 " + Num(p.left - 52) + " " + Num(yMid) + ")\"").c_str());
  return out + "</g>\n";
}

// Opens the document; the caller has to close it with "</svg>". The white rectangle comes first so
// that it lies behind all else; without it the page would be transparent.
std::string Header(double height, const std::string& title) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(kWidth) + "\" height=\"" + Num(height) +
         "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) + "\" font-family=\"" + kFont + "\">\n<title>" +
         XmlEscaped(title) + "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
}

// The line and its dots share a class, so one selector reaches both. The dots also make a series
// of a single point visible, which a line alone would not.
std::string Polyline(const Panel& p, const std::vector<std::pair<double, double>>& points, const char* colour,
                     const std::string& cls) {
  std::string out = "<polyline class=\"" + cls + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\" points=\"";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) out += ' ';
    out += Num(p.X(points[i].first)) + "," + Num(p.Y(points[i].second));
  }
  out += "\"/>\n";
  for (const auto& [x, y] : points) {
    out += "<circle class=\"" + cls + "\" cx=\"" + Num(p.X(x)) + "\" cy=\"" + Num(p.Y(y)) + "\" r=\"2.5\" fill=\"" +
           colour + "\"/>\n";
  }
  return out;
}

// Entries side by side, on as many lines of the plot's width as they need; returns the
// height used in *used.
std::string Legend(double x, double y, const std::vector<std::pair<std::string, const char*>>& entries,
                   double* used = nullptr) {
  std::string out = "<g class=\"legend\">\n";
  const double left = x;
  double lines = 1;
  for (const auto& [name, colour] : entries) {
    // 20 for the swatch and its gap, 24 to the next entry: "p99" takes 20 + 21 + 24 = 65.
    const double width = 20 + 7.0 * static_cast<double>(name.size()) + 24;  // about 7 px a character
    // The first entry of a line is never moved down, however long, as that would only leave an
    // empty line above it.
    if (x > left && x + width > kWidth - 40) {
      x = left;
      y += 18;
      ++lines;
    }
    out += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y - 9) + "\" width=\"14\" height=\"4\" fill=\"" + colour + "\"/>\n";
    out += Text(x + 20, y - 3, name, "start");
    x += width;
  }
  // At least one line is counted, so the height is 18 even without entries.
  if (used != nullptr) *used = lines * 18;
  return out + "</g>\n";
}

// The bins that hold a sample, in order.
std::vector<PlotBin> BinsOf(const measure::OvershootHistogram& h) {
  std::vector<PlotBin> bins;
  for (int bin = 0; bin < measure::OvershootHistogram::kBins; ++bin) {
    // Leaving out empty bins also keeps a count of 0 away from the log scale, where it has no
    // place.
    if (h.BinCount(bin) == 0) continue;
    bins.push_back({measure::OvershootHistogram::LowerNs(bin) / 1e3, measure::OvershootHistogram::UpperNs(bin) / 1e3,
                    h.BinCount(bin)});
  }
  return bins;
}

// A CPU's bins as the tops of its bars: a line at each bin's count across the bin.
std::string BinTops(const Panel& p, const std::vector<PlotBin>& bins, const char* colour, int cpu) {
  std::string d;
  for (const PlotBin& b : bins) {
    // The axis starts at 0, so a bin that begins below it is cut there; each top is at least a
    // pixel long. Being lines without fill, the tops of several CPUs can be told apart where they
    // overlap.
    const double from = p.X(std::max(b.fromUs, 0.0));
    d.append("M").append(Num(from)).append(",").append(Num(p.Y(static_cast<double>(b.count))));
    d.append("H").append(Num(std::max(p.X(b.toUs), from + 1)));
  }
  return "<path class=\"cpu-bins\" data-cpu=\"" + std::to_string(cpu) + "\" fill=\"none\" stroke=\"" + colour +
         "\" stroke-width=\"2\" d=\"" + d + "\"/>\n";
}

}  // namespace

std::string XmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // XML 1.0 forbids most control characters even when escaped, so all below 0x20 become
      // spaces, tabs and newlines included. The cast matters where char is signed: the bytes of a
      // UTF-8 sequence would be negative there and be replaced too.
      default: out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out;
}

// Copies what the picture shows out of the report and changes the units on the way: overshoots
// from ns to us, the intervals' times from ns to s. The result holds no reference to the report's
// counts.
WatchPlot WatchPlotOf(const WatchReport& report) {
  const measure::WatchState& s = report.state;
  const measure::OvershootHistogram& h = s.total;
  WatchPlot plot;
  plot.title = std::string("napwatch-cli watch: ") + measure::ModeName(report.options.hiRes) + " timing, " +
               WatchPeriodText(report.options);
  if (report.options.method != nullptr) plot.title += std::string(", ") + report.options.method->Name();
  plot.summary = std::to_string(h.Count()) + " samples in " + FixedText(s.elapsedNs / 1e9, 3) + " s";
  // Without samples there is no p99 or maximum to name, so the summary ends after the time.
  if (h.Count() > 0) {
    plot.summary += "; p99 " + FixedText(h.QuantileNs(0.99) / 1e3, 1) + " us; max " + FixedText(h.MaxNs() / 1e3, 1) + " us";
  }
  plot.bins = BinsOf(h);
  plot.below = h.Below();
  plot.above = h.Above();
  for (const measure::WatchInterval& i : s.intervals) {
    plot.intervals.push_back({i.startNs / 1e9, i.endNs / 1e9, i.count, i.p99Ns / 1e3, i.maxNs / 1e3});
  }
  // A negative threshold means none and stays negative; the drawing shows a threshold only if it
  // is above 0.
  plot.thresholdUs = report.options.thresholdNs < 0 ? -1 : report.options.thresholdNs / 1e3;
  for (const CpuWatch& c : report.cpus) {
    WatchPlot::Cpu cpu;
    cpu.cpu = c.cpu;
    cpu.bins = BinsOf(c.state.total);
    for (const measure::WatchInterval& i : c.state.intervals) {
      cpu.intervals.push_back({i.startNs / 1e9, i.endNs / 1e9, i.count, i.p99Ns / 1e3, i.maxNs / 1e3});
    }
    plot.cpus.push_back(std::move(cpu));
  }
  return plot;
}

std::vector<RunSeries> RunSeriesOf(const std::vector<RunResult>& runs, std::int64_t counterFrequency) {
  // The converted copy lives until the call returns, and the series hold values, not pointers into
  // it.
  return RunSeriesOf(std::vector<SavedRun>(runs.begin(), runs.end()), counterFrequency);
}

// Groups the runs by timing and method, in the order in which each pair first appears. members
// runs parallel to series, the same index meaning the same group, and points into runs, which
// stays unchanged meanwhile.
std::vector<RunSeries> RunSeriesOf(const std::vector<SavedRun>& runs, std::int64_t counterFrequency) {
  std::vector<RunSeries> series;
  std::vector<std::vector<const SavedRun*>> members;
  for (const SavedRun& run : runs) {
    auto found = std::find_if(series.begin(), series.end(),
                              [&run](const RunSeries& s) { return s.hiRes == run.hiRes && s.method == run.method; });
    if (found == series.end()) {
      series.push_back({"", run.hiRes, run.method, {}});
      members.emplace_back();
      // push_back may have moved the elements, so the iterator is taken anew before it serves as
      // an index.
      found = series.end() - 1;
    }
    members[static_cast<std::size_t>(found - series.begin())].push_back(&run);
  }
  for (std::size_t k = 0; k < series.size(); ++k) {
    RunSeries& s = series[k];
    const std::size_t n = members[k].size();
    s.name = std::string(measure::ModeName(s.hiRes)) + " timing" + (s.method.empty() ? "" : ", " + s.method) +
             (n > 1 ? ", median of " + std::to_string(n) + " runs" : "");
    for (int sleep = 0; sleep < SampleCount; ++sleep) {
      std::vector<double> values;
      for (const SavedRun* run : members[k]) {
        const double v = OvershootUs(run->durCount[static_cast<std::size_t>(sleep)], sleep, counterFrequency);
        // Values that are not finite are dropped before sorting: a NaN would break the order that
        // sort and the median depend on.
        if (std::isfinite(v)) values.push_back(v);
      }
      // A sleep without a usable value gets no point, and the line runs straight on to the next
      // one.
      if (values.empty()) continue;
      std::sort(values.begin(), values.end());
      s.points.emplace_back(sleep, SortedMedian(values));
    }
  }
  return series;
}

std::string WatchSvg(const WatchPlot& plot) {
  // With a thread on each CPU, room for the legend of their lines under the histogram.
  const double shift = plot.cpus.empty() ? 0 : 30;
  const double height = 780 + shift;
  std::string out = Header(height, plot.title);
  out += Text(kWidth / 2, 24, plot.title, "middle", 16, " font-weight=\"bold\"");
  out += Text(kWidth / 2, 44, plot.summary, "middle", 12);

  // The histogram: every bin that holds a sample as a bar, its count on a log scale; a
  // count of 1 still shows, as the scale starts at 0.5.
  Panel hist{80, 70, 780, 300, 0, 1, std::log10(0.5), 1, true};
  // Starting at 1 gives both axes a range even when there are no bins.
  double top = 1, xMax = 1;
  for (const PlotBin& b : plot.bins) {
    top = std::max(top, static_cast<double>(b.count));
    xMax = std::max(xMax, b.toUs);
  }
  // A threshold beyond the last bin widens the axis, so that its line is still inside the frame.
  if (plot.thresholdUs > 0) xMax = std::max(xMax, plot.thresholdUs);
  const double xStep = NiceStep(xMax, 8);
  // The axis ends on a whole step: for 430 us the step is 100 and the end 500.
  hist.x1 = std::ceil(xMax / xStep) * xStep;
  // The 1e-9 lifts an exact power of ten to the next decade, so a bar of 100 samples gets an axis
  // up to 1000 and doesn't touch the frame.
  hist.y1 = std::max(1.0, std::ceil(std::log10(top) + 1e-9));
  out += Axes(hist, xStep, "overshoot (us)", "samples per bin (log)");
  // With lines per CPU on top, the bars of the total are grey and serve as the background.
  out += std::string("<g class=\"bins\" fill=\"") + (plot.cpus.empty() ? "#1f77b4" : "#c7c7c7") + "\">\n";
  for (const PlotBin& b : plot.bins) {
    const double x = hist.X(std::max(b.fromUs, 0.0));
    // At least a pixel wide, so that a lone sample on a long axis can be seen. The width has two
    // decimals because bars are narrow: 1 us on an axis of 500 us is 1.56 pixels.
    const double w = std::max(hist.X(b.toUs) - x, 1.0);
    const double y = hist.Y(static_cast<double>(b.count));
    out += "<rect class=\"bin\" x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + FixedText(w, 2) +
           "\" height=\"" + Num(hist.Bottom() - y) + "\" data-count=\"" + std::to_string(b.count) + "\"/>\n";
  }
  out += "</g>\n";
  std::string note = "bins of 1 us to 1 ms, 32 per doubling above";
  // These samples have no bar, so the note gives their number.
  if (plot.below > 0) note += "; " + std::to_string(plot.below) + " woke early (not shown)";
  if (plot.above > 0) note += "; " + std::to_string(plot.above) + " beyond 16.384 s (not shown)";
  out += Text(hist.left + hist.width, hist.top - 6, note, "end", 11);
  // Above 1 ms a bin is wider (31.25 us and more), so it holds more samples than a 1 us
  // bin of the same density would: the boundary is marked.
  if (hist.x1 > 1'000) {
    out += Line(hist.X(1'000), hist.top, hist.X(1'000), hist.Bottom(), "stroke=\"#888\" stroke-dasharray=\"1 3\"");
    out += Text(hist.X(1'000) + 4, hist.top + 14, "wider bins from 1 ms", "start", 11, " fill=\"#666\"");
  }
  if (plot.thresholdUs > 0) {
    out += Line(hist.X(plot.thresholdUs), hist.top, hist.X(plot.thresholdUs), hist.Bottom(),
                "class=\"threshold\" stroke=\"#ff7f0e\" stroke-dasharray=\"4 3\"");
  }
  if (!plot.cpus.empty()) {
    std::vector<std::pair<std::string, const char*>> legend{{"all CPUs", "#c7c7c7"}};
    for (std::size_t k = 0; k < plot.cpus.size(); ++k) {
      const char* colour = kColours[k % (sizeof kColours / sizeof kColours[0])];
      out += BinTops(hist, plot.cpus[k].bins, colour, plot.cpus[k].cpu);
      legend.emplace_back("cpu " + std::to_string(plot.cpus[k].cpu), colour);
    }
    // Its first line is at y = 432, between the axis title at 404 and the lower plot's heading at
    // 466, which the shift has moved down.
    out += Legend(hist.left, hist.Bottom() + 62, legend);
  }

  // The intervals: p99 and maximum of each, at its end, on a log scale; with a thread on
  // each CPU, each CPU's.
  std::vector<std::pair<std::string, const std::vector<PlotInterval>*>> lines;
  // Pointers into plot, which outlives them. Empty lists are left out, so every entry has a first
  // interval for front() below.
  if (plot.cpus.empty()) {
    if (!plot.intervals.empty()) lines.emplace_back("", &plot.intervals);
  } else {
    for (const WatchPlot::Cpu& c : plot.cpus) {
      if (!c.intervals.empty()) lines.emplace_back("cpu " + std::to_string(c.cpu) + " ", &c.intervals);
    }
  }
  Panel iv{80, 450 + shift, 780, 250, 0, 1, 0, 1, true};
  out += Text(kWidth / 2, iv.top - 14, "each interval's p99 and maximum", "middle", 13);
  if (lines.empty()) {
    out += Text(kWidth / 2, iv.top + iv.height / 2, "no interval has ended yet", "middle", 13);
  } else {
    // low begins at a number no overshoot reaches, which later tells that no positive value was
    // seen. start begins at 0, so the axis covers the time before a first interval that begins
    // later.
    double low = 1e300, high = 0, end = 0, start = 0;
    for (const auto& [name, intervals] : lines) {
      for (const PlotInterval& i : *intervals) {
        for (const double v : {i.p99Us, i.maxUs}) {
          // A 0 has no logarithm and must not set the lower end; for the upper end it does no
          // harm.
          if (v > 0) low = std::min(low, v);
          high = std::max(high, v);
        }
        end = std::max(end, i.toS);
      }
      start = std::min(start, intervals->front().fromS);
    }
    if (plot.thresholdUs > 0) high = std::max(high, plot.thresholdUs), low = std::min(low, plot.thresholdUs);
    // Nothing above 0 was found: the axis then runs from 1 to 10 us.
    if (!(low < 1e300)) low = 1;
    iv.y0 = std::floor(std::log10(low));
    // Whole decades: values from 4.2 to 380 give an axis from 1 to 1000. At least one decade is
    // kept, as Y divides by the difference of the two ends.
    iv.y1 = std::max(iv.y0 + 1, std::ceil(std::log10(std::max(high, low)) + 1e-9));
    const double tStep = NiceStep(std::max(end, 1.0), 8);
    iv.x0 = start;
    // At least one second is shown, and the end is a whole step: 42 s give a step of 10 and an end
    // of 50.
    iv.x1 = std::ceil(std::max(end, 1.0) / tStep) * tStep;
    out += Axes(iv, tStep, "time since the watch began (s)", "overshoot (us, log)");
    // A point of 0 cannot sit on a log scale: it is drawn at the bottom.
    auto clampLow = [&iv](double v) { return std::max(v, std::pow(10.0, iv.y0)); };
    std::vector<std::pair<std::string, const char*>> legend;
    constexpr std::size_t kColourCount = sizeof kColours / sizeof kColours[0];
    for (std::size_t k = 0; k < lines.size(); ++k) {
      std::vector<std::pair<double, double>> p99, max;
      for (const PlotInterval& i : *lines[k].second) {
        p99.emplace_back(i.toS, clampLow(i.p99Us));
        max.emplace_back(i.toS, clampLow(i.maxUs));
      }
      const char* p99Colour = kColours[(2 * k) % kColourCount];
      const char* maxColour = kColours[(2 * k + 1) % kColourCount];
      // The maximum goes first, so that the p99 stays visible where the two meet.
      out += Polyline(iv, max, maxColour, "interval-max");
      out += Polyline(iv, p99, p99Colour, "interval-p99");
      legend.emplace_back(lines[k].first + "maximum", maxColour);
      legend.emplace_back(lines[k].first + "p99", p99Colour);
    }
    if (plot.thresholdUs > 0) {
      out += Line(iv.left, iv.Y(plot.thresholdUs), iv.left + iv.width, iv.Y(plot.thresholdUs),
                  "class=\"threshold\" stroke=\"#ff7f0e\" stroke-dasharray=\"4 3\"");
      legend.emplace_back("threshold " + FixedText(plot.thresholdUs, 1) + " us", "#ff7f0e");
    }
    out += Legend(iv.left, iv.Bottom() + 56, legend);
  }
  return out + "</svg>\n";
}

std::string RunsSvg(const std::string& title, const std::vector<RunSeries>& series) {
  std::vector<std::pair<std::string, const char*>> legend;
  for (std::size_t k = 0; k < series.size(); ++k) {
    legend.emplace_back(series[k].name, kColours[k % (sizeof kColours / sizeof kColours[0])]);
  }
  double legendHeight = 18;
  // Laid out before the header, because the picture's height depends on how many lines the legend
  // takes, but appended last. One line gives 484 + 18 + 10 = 512.
  const std::string legendText = Legend(80, 484, legend, &legendHeight);
  const double height = 484 + legendHeight + 10;
  std::string out = Header(height, title);
  out += Text(kWidth / 2, 24, title, "middle", 16, " font-weight=\"bold\"");
  out += Text(kWidth / 2, 44, "overshoot of each requested sleep (measured minus requested)", "middle", 12);
  // The range holds 0 and 1 whatever the data, so zero overshoot is on the axis, waits that ended
  // early extend it downwards, and its span is never 0.
  double low = 0, high = 1;
  for (const RunSeries& s : series) {
    for (const auto& [x, y] : s.points) {
      low = std::min(low, y);
      high = std::max(high, y);
    }
  }
  const double yStep = NiceStep(high - low, 6);
  // Both ends are moved out to whole steps: from -12 to 130 the step is 50 and the axis runs from
  // -50 to 150.
  Panel p{80, 64, 780, 360, 0, 70, std::floor(low / yStep) * yStep, std::ceil(high / yStep) * yStep, false};
  out += Axes(p, 10, "requested sleep (ms)", "overshoot (us)");
  // The colour is read back from the legend at the same index, so a line and its entry agree.
  for (std::size_t k = 0; k < series.size(); ++k) out += Polyline(p, series[k].points, legend[k].second, "series");
  out += legendText;
  return out + "</svg>\n";
}

}  // namespace report
