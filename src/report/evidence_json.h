// One sample's evidence as the JSON documents write it (a run's samples, a watch's
// spikes): absent fields as null. For the report files only.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/probe.h"

namespace report {

nlohmann::ordered_json EvidenceJson(const platform::SampleEvidence& evidence, const std::vector<std::string>& idleNames);

}  // namespace report
