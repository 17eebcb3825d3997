// The names of the documents' keys: each named once, for the writers and the readers
// alike, so that what is written is what is read back. A key's meaning is documented where
// the writer fills it.
#pragma once

namespace report::key {
inline constexpr char kAboveTop[] = "above_top";
inline constexpr char kBelow0[] = "below_0";
inline constexpr char kBins[] = "bins";
inline constexpr char kCount[] = "count";
inline constexpr char kCounterFrequency[] = "counter_frequency";
inline constexpr char kCpu[] = "cpu";
inline constexpr char kCpus[] = "cpus";
inline constexpr char kDur[] = "dur";
inline constexpr char kElapsedS[] = "elapsed_s";
inline constexpr char kEnvironment[] = "environment";
inline constexpr char kFromS[] = "from_s";
inline constexpr char kFromUs[] = "from_us";
inline constexpr char kHistogram[] = "histogram";
inline constexpr char kIntervals[] = "intervals";
inline constexpr char kMax[] = "max";
inline constexpr char kMaxUs[] = "max_us";
inline constexpr char kMethod[] = "method";
inline constexpr char kMode[] = "mode";
inline constexpr char kN[] = "n";
inline constexpr char kOvershootUs[] = "overshoot_us";
inline constexpr char kP99[] = "p99";
inline constexpr char kP99Us[] = "p99_us";
inline constexpr char kPeriodMs[] = "period_ms";
inline constexpr char kProgram[] = "program";
inline constexpr char kQuantile[] = "quantile";
inline constexpr char kQuantiles[] = "quantiles";
inline constexpr char kRun[] = "run";
inline constexpr char kRunQueueWaitNs[] = "run_queue_wait_ns";
inline constexpr char kRuns[] = "runs";
inline constexpr char kSamples[] = "samples";
inline constexpr char kSettings[] = "settings";
inline constexpr char kSleepMs[] = "sleep_ms";
inline constexpr char kSpikes[] = "spikes";
inline constexpr char kThresholdUs[] = "threshold_us";
inline constexpr char kToS[] = "to_s";
inline constexpr char kToUs[] = "to_us";

}  // namespace report::key
