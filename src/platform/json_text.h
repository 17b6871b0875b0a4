#pragma once
// JSON as every part of the program reads and writes it (nlohmann/json): the
// history, snapshots, the simulator's configuration and the command line's
// output. Whoever includes this links nlohmann_json.
//
// Reading is bounded: nlohmann's writer and comparisons recurse once per
// level of nesting, so a document nested a few hundred thousand arrays deep
// (a damaged or hostile file) would overflow the stack wherever it is used.
// No document of this program nests deeper than a handful of levels.
//
// Writing never throws: nlohmann refuses to write a string that is not
// UTF-8, and texts from files (a section name or a trusted comment typed in
// Latin-1, a path with a Latin-1 byte) need not be. Each invalid byte
// sequence is written as U+FFFD.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lagunor {

// The deepest nesting of arrays and objects a document may have.
inline constexpr std::size_t kMaxJsonDepth = 64;

// `value` as text: compact on one line (indent < 0) or indented.
inline std::string JsonText(const nlohmann::json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct ParsedJson {
  nlohmann::json Value;  // null when not parsed
  std::string Error;     // empty when parsed: nlohmann's parse error, or kTooDeep
  bool TooDeep = false;  // nested deeper than kMaxJsonDepth
  bool Ok() const { return Error.empty(); }
};

namespace json_reading {

// Builds the document as nlohmann's own parser does, and stops at the first
// array or object nested too deep.
class BoundedBuilder {
 public:
  using json = nlohmann::json;

  explicit BoundedBuilder(ParsedJson& out) : out_(out) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool v) { return Add(v); }
  bool number_integer(json::number_integer_t v) { return Add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Add(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return Add(v); }
  bool string(json::string_t& v) { return Add(std::move(v)); }
  bool binary(json::binary_t& v) { return Add(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(json::value_t::object); }
  bool start_array(std::size_t) { return Open(json::value_t::array); }
  bool key(json::string_t& k) {
    slot_ = &(*open_.back())[k];
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    out_.Error = e.what();
    return false;
  }

 private:
  // Where the next value goes: the document, the open array's end, or the
  // open object's member named last. Values already placed never move while
  // they are open (an array grows only when its open child has closed).
  template <typename Value>
  json* Place(Value&& v) {
    if (open_.empty()) {
      out_.Value = json(std::forward<Value>(v));
      return &out_.Value;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      top.emplace_back(std::forward<Value>(v));
      return &top.back();
    }
    *slot_ = json(std::forward<Value>(v));
    return slot_;
  }
  template <typename Value>
  bool Add(Value&& v) {
    Place(std::forward<Value>(v));
    return true;
  }
  bool Open(json::value_t type) {
    if (open_.size() >= kMaxJsonDepth) {
      out_.TooDeep = true;
      out_.Error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " arrays and objects";
      return false;
    }
    open_.push_back(Place(type));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  ParsedJson& out_;
  std::vector<json*> open_;
  json* slot_ = nullptr;
};

}  // namespace json_reading

// `text` as one JSON document, or why not.
inline ParsedJson ParseJson(std::string_view text) {
  ParsedJson out;
  json_reading::BoundedBuilder builder(out);
  if (!nlohmann::json::sax_parse(text, &builder) && out.Error.empty()) out.Error = "not a JSON document";
  if (!out.Ok()) out.Value = nullptr;
  return out;
}

}  // namespace lagunor
