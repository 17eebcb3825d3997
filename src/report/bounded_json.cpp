#include "report/bounded_json.h"

#include <unordered_set>
#include <vector>

#include "platform/safe_text.h"

namespace report {

nlohmann::json ParseBoundedJson(const std::string& text, const nlohmann::json::parser_callback_t& keep, int maxDepth) {
  using E = nlohmann::json::parse_event_t;
  // The keys of each open object, by depth. The parser reports no end for a container
  // that a filter dropped, so what is open is read from the depth of every other event:
  // a container's start comes at its parent's depth, keys and values at their container's.
  std::vector<std::unordered_set<std::string>> open;
  const nlohmann::json::parser_callback_t bounded = [&](int depth, E event, nlohmann::json& parsed) {
    if (depth > maxDepth) throw BoundedJsonError("nests deeper than any napwatch document");
    if (event != E::object_end && event != E::array_end && depth >= 0 &&
        static_cast<std::size_t>(depth) < open.size()) {
      open.resize(static_cast<std::size_t>(depth));
    }
    if (event == E::object_start || event == E::array_start) {
      open.emplace_back();
    } else if (event == E::key && !open.empty() && parsed.is_string()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!open.back().insert(key).second) {
        throw BoundedJsonError("has \"" + platform::SafeText(key.substr(0, 100)) + "\" twice in one object");
      }
    }
    return keep ? keep(depth, event, parsed) : true;
  };
  return nlohmann::json::parse(text, bounded);
}

}  // namespace report
