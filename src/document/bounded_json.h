// Every document napwatch reads from a file that a user names (compare, the chart's Open)
// is parsed here, event by event, within bounds that no file can pass: nesting at most so
// deep, lists and objects at most so long, and each key at most once in an object (a
// second one would silently win). The bounds hold for every part of a file, used or not.
// No document is built here: the reader of the events keeps what it uses, so that memory
// follows what is kept, not the file's size.
#pragma once

#include <nlohmann/json.hpp>

#include <istream>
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
// room. The keys of each open object are held until it ends, to find a key given twice:
// this bounds them.
inline constexpr std::size_t kMaxObjectMembers = 1'024;

// What a bounded parse reports, in the file's order. depth is the number of containers open
// around the event: a container's start and end come at its parent's depth, its keys and
// values at its own.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual void Start(int depth, bool array) = 0;
  virtual void Key(int depth, const std::string& key) = 0;
  // A number, string, true, false or null.
  virtual void Value(int depth, nlohmann::json&& value) = 0;
  virtual void End(int depth, bool array) = 0;
};

// Parses text, or in to its end, telling events each part; throws BoundedJsonError for a
// bound passed, nlohmann's own exceptions for text that is not JSON.
void ReadBoundedJson(const std::string& text, JsonEvents& events, int maxDepth = kMaxDocumentDepth);
void ReadBoundedJson(std::istream& in, JsonEvents& events, int maxDepth = kMaxDocumentDepth);

// Parses text, or in, into a document of the parts that keep keeps. keep is asked about
// every start, key and value, in kept parts or not (so that it may count them), and about
// the end of each container it kept; false drops that part (for a key, its value). keep
// may be empty (everything is kept). A document whose whole was dropped is null, as
// nlohmann's parser makes it. Throws as ReadBoundedJson.
nlohmann::json ParseBoundedJson(const std::string& text, const nlohmann::json::parser_callback_t& keep,
                                int maxDepth = kMaxDocumentDepth);
nlohmann::json ParseBoundedJson(std::istream& in, const nlohmann::json::parser_callback_t& keep,
                                int maxDepth = kMaxDocumentDepth);

}  // namespace report
