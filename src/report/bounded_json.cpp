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
  // Each open container, by depth: an object's keys, or an array's number of items.
  struct Open {
    bool array = false;
    std::size_t items = 0;
    std::unordered_set<std::string> keys;
  };
  std::vector<Open> open;
  const nlohmann::json::parser_callback_t bounded = [&](int depth, E event, nlohmann::json& parsed) {
    if (depth > maxDepth) throw BoundedJsonError("nests deeper than any napwatch document");
    if (event != E::object_end && event != E::array_end && depth >= 0 &&
        static_cast<std::size_t>(depth) < open.size()) {
      open.resize(static_cast<std::size_t>(depth));
    }
    // An item of the innermost open array comes at its depth: a value or a container's start.
    // The parser's filter looks over an array's items at the end of each object in it, so an
    // array of n objects costs n * n: the items are bounded.
    if ((event == E::value || event == E::object_start || event == E::array_start) && !open.empty() &&
        static_cast<std::size_t>(depth) == open.size() && open.back().array && ++open.back().items > kMaxArrayItems) {
      throw BoundedJsonError("has a list of more than " + std::to_string(kMaxArrayItems) +
                             " items, more than any napwatch document");
    }
    if (event == E::object_start || event == E::array_start) {
      open.emplace_back();
      open.back().array = event == E::array_start;
    } else if (event == E::key && !open.empty() && parsed.is_string()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!open.back().keys.insert(key).second) {
        throw BoundedJsonError("has \"" + platform::SafeText(key.substr(0, 100)) + "\" twice in one object");
      }
      if (open.back().keys.size() > kMaxObjectMembers) {
        throw BoundedJsonError("has an object of more than " + std::to_string(kMaxObjectMembers) +
                               " members, more than any napwatch document");
      }
    }
    return keep ? keep(depth, event, parsed) : true;
  };
  return nlohmann::json::parse(text, bounded);
}

}  // namespace report
