// Every document napwatch reads from a file that a user names (compare, the chart's Open)
// is parsed here, within bounds that no file can pass: nesting at most so deep, lists and
// objects at most so long, and each key at most once in an object (a second one would silently win). The caller's filter
// decides what is kept, so that memory follows what is kept, not the file's size.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace report {

// What was out of bounds, in words that follow the file's name: "nests deeper than any
// napwatch document", "has \"runs\" twice in one object".
class BoundedJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The deepest a napwatch document nests (a watch's spike evidence: 6 levels), with room.
inline constexpr int kMaxDocumentDepth = 8;
// The longest list a napwatch document holds (a runs document's 10,000 runs), with room.
inline constexpr std::size_t kMaxArrayItems = 16'384;
// The most members a napwatch document's objects have (about 20, a sample's evidence), with
// room. The parser's filter looks over an object's members at the end of each container in
// it, so an object of n of them costs n * n: a file of 80,000 empty objects took 38 s.
inline constexpr std::size_t kMaxObjectMembers = 1'024;

// Parses text; throws BoundedJsonError for a bound passed, nlohmann's own exceptions for
// text that is not JSON. keep may be empty (everything is kept).
nlohmann::json ParseBoundedJson(const std::string& text, const nlohmann::json::parser_callback_t& keep,
                                int maxDepth = kMaxDocumentDepth);

}  // namespace report
