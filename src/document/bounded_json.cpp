#include "document/bounded_json.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/safe_text.h"

namespace report {
namespace {

using Json = nlohmann::json;
using Event = Json::parse_event_t;

// nlohmann's parser, told of each part, as a handler of its SAX interface: every part is
// checked against the bounds before events hears of it.
class Bounded {
 public:
  Bounded(JsonEvents& events, int maxDepth) : events_(events), maxDepth_(maxDepth) {}

  bool null() { return Value(nullptr); }
  bool boolean(bool value) { return Value(value); }
  bool number_integer(Json::number_integer_t value) { return Value(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return Value(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& /*as written*/) { return Value(value); }
  bool string(Json::string_t& value) { return Value(value); }
  bool binary(Json::binary_t& /*value*/) { return true; }  // only binary formats hold these
  bool start_object(std::size_t /*unknown*/) { return Start(false); }
  bool start_array(std::size_t /*unknown*/) { return Start(true); }
  bool end_object() { return End(false); }
  bool end_array() { return End(true); }

  bool key(Json::string_t& key) {
    CheckDepth();
    Open& object = open_[depth_ - 1];
    if (!Insert(object, key)) {
      throw BoundedJsonError("has \"" + platform::SafeText(key.substr(0, 100)) + "\" twice in one object");
    }
    if (object.few.size() + object.many.size() > kMaxObjectMembers) {
      throw BoundedJsonError("has an object of more than " + std::to_string(kMaxObjectMembers) +
                             " members, more than any napwatch document");
    }
    events_.Key(static_cast<int>(depth_), key);
    return true;
  }

  // The parser's own exception, of its own type (a parse_error, or out_of_range for a number
  // no double holds), as parsing into a document throws it.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

 private:
  // An open container: an array's number of items, or an object's keys so far.
  struct Open {
    bool array = false;
    std::size_t items = 0;
    // A handful of keys is looked through faster than a set's nodes are made: a sample's
    // object has six, and a file has hundreds of thousands of them.
    std::vector<std::string> few;
    std::unordered_set<std::string> many;
  };
  static constexpr std::size_t kFewKeys = 16;

  void CheckDepth() const {
    if (depth_ > static_cast<std::size_t>(maxDepth_)) throw BoundedJsonError("nests deeper than any napwatch document");
  }

  // A value or a container's start: one more item of the array it is in.
  void CheckItem() {
    CheckDepth();
    if (depth_ > 0 && open_[depth_ - 1].array && ++open_[depth_ - 1].items > kMaxArrayItems) {
      throw BoundedJsonError("has a list of more than " + std::to_string(kMaxArrayItems) +
                             " items, more than any napwatch document");
    }
  }

  template <class T>
  bool Value(T&& value) {
    CheckItem();
    events_.Value(static_cast<int>(depth_), Json(std::forward<T>(value)));
    return true;
  }

  bool Start(bool array) {
    CheckItem();
    events_.Start(static_cast<int>(depth_), array);
    // The records of closed containers are used again: no allocation per sample.
    if (open_.size() == depth_) open_.emplace_back();
    Open& opened = open_[depth_];
    opened.array = array;
    opened.items = 0;
    opened.few.clear();
    opened.many.clear();
    ++depth_;
    return true;
  }

  bool End(bool array) {
    --depth_;
    events_.End(static_cast<int>(depth_), array);
    return true;
  }

  // False if the object has the key already.
  static bool Insert(Open& object, const std::string& key) {
    if (object.many.empty()) {
      if (std::find(object.few.begin(), object.few.end(), key) != object.few.end()) return false;
      if (object.few.size() < kFewKeys) {
        object.few.push_back(key);
        return true;
      }
      object.many.insert(object.few.begin(), object.few.end());
      object.few.clear();
    }
    return object.many.insert(key).second;
  }

  JsonEvents& events_;
  const int maxDepth_;
  std::vector<Open> open_;
  std::size_t depth_ = 0;
};

// The parts that keep keeps, as a document.
class Builder final : public JsonEvents {
 public:
  explicit Builder(const Json::parser_callback_t& keep) : keep_(keep) {}

  Json Take() { return result_.is_discarded() ? Json(nullptr) : std::move(result_); }

  void Start(int depth, bool array) override {
    Json discarded(Json::value_t::discarded);
    const bool kept = Asked(depth, array ? Event::array_start : Event::object_start, discarded);
    Json* placed = kept ? Place(array ? Json::array() : Json::object()) : nullptr;
    frames_.push_back({placed, {}, false});
  }

  void Key(int depth, const std::string& key) override {
    Json parsed(key);
    Frame& object = frames_.back();
    object.keyKept = Asked(depth, Event::key, parsed);
    object.key = key;
  }

  void Value(int depth, Json&& value) override {
    if (Asked(depth, Event::value, value)) Place(std::move(value));
  }

  void End(int depth, bool array) override {
    Json* const ended = frames_.back().placed;
    frames_.pop_back();
    if (ended == nullptr || Asked(depth, array ? Event::array_end : Event::object_end, *ended)) return;
    if (frames_.empty()) {
      result_ = Json(Json::value_t::discarded);
    } else if (frames_.back().placed->is_array()) {
      frames_.back().placed->erase(frames_.back().placed->size() - 1);
    } else {
      frames_.back().placed->erase(frames_.back().key);
    }
  }

 private:
  // An open container: where it was placed (nullptr: dropped, or in a dropped part), and
  // for an object its current key and whether that key's value is kept.
  struct Frame {
    Json* placed;
    std::string key;
    bool keyKept;
  };

  bool Asked(int depth, Event event, Json& parsed) { return !keep_ || keep_(depth, event, parsed); }

  // value in its container, if that is kept; where it now is, or nullptr.
  Json* Place(Json&& value) {
    if (frames_.empty()) {
      result_ = std::move(value);
      return &result_;
    }
    Frame& parent = frames_.back();
    if (parent.placed == nullptr) return nullptr;
    // The element's address holds while it is open: nothing else enters its parent meanwhile.
    if (parent.placed->is_array()) {
      parent.placed->push_back(std::move(value));
      return &parent.placed->back();
    }
    if (!parent.keyKept) return nullptr;
    Json& slot = (*parent.placed)[parent.key];
    slot = std::move(value);
    return &slot;
  }

  const Json::parser_callback_t& keep_;
  std::vector<Frame> frames_;
  Json result_{Json::value_t::discarded};
};

}  // namespace

void ReadBoundedJson(const std::string& text, JsonEvents& events, int maxDepth) {
  Bounded bounded(events, maxDepth);
  Json::sax_parse(text, &bounded);
}

void ReadBoundedJson(std::istream& in, JsonEvents& events, int maxDepth) {
  Bounded bounded(events, maxDepth);
  Json::sax_parse(in, &bounded);
}

Json ParseBoundedJson(const std::string& text, const Json::parser_callback_t& keep, int maxDepth) {
  Builder builder(keep);
  ReadBoundedJson(text, builder, maxDepth);
  return builder.Take();
}

Json ParseBoundedJson(std::istream& in, const Json::parser_callback_t& keep, int maxDepth) {
  Builder builder(keep);
  ReadBoundedJson(in, builder, maxDepth);
  return builder.Take();
}

}  // namespace report
