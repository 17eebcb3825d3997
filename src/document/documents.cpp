/*
 * Sends a run's results to the renderer of the format asked for; OpenMetrics alone goes without
 * the summary.
 */
#include "document/documents.h"

namespace report {

std::string Render(Format format, const Environment& env, const std::vector<RunResult>& runs,
                   const std::vector<SummaryRow>& summary) {
  switch (format) {
    case Format::OpenMetrics: return RenderOpenMetrics(env, runs);
    case Format::Csv: return RenderCsv(env, runs, summary);
    case Format::Json: return RenderJson(env, runs, summary);
    // Leaves the switch for the table below.
    case Format::Table: break;
  }
  return RenderTable(env, runs, summary);
}

}  // namespace report
