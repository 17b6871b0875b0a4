/*
 * Validates a JSON document against a schema in one recursive walk. Errors starts Check at the
 * root schema with the path "$", and Check appends one message per failure to a shared vector
 * instead of stopping at the first one. Each $ref is looked up by Resolve in root_'s $defs, so
 * references resolve against the schema given to the constructor, whichever subschema is being
 * checked. For oneOf, Check runs into a separate vector per option, so the messages of options
 * that fail never reach the caller's list.
 */
#pragma once
// A JSON Schema (2020-12) validator for the keywords this project's schemas
// use: type, const, enum, properties, required, additionalProperties, items,
// minItems, maxItems, minimum, maximum, minLength, pattern, oneOf and local
// $ref ("#/$defs/NAME"). A keyword it does not know is reported as an error
// of the schema, so a schema can never demand more than is checked.
#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace lagunor::testing {

class SchemaValidator {
 public:
  explicit SchemaValidator(nlohmann::json schema) : root_(std::move(schema)) {}

  // Every way `doc` breaks the schema, as "PATH: what"; empty when it conforms.
  std::vector<std::string> Errors(const nlohmann::json& doc) const {
    std::vector<std::string> errors;
    Check(root_, doc, "$", errors);
    return errors;
  }

 private:
  static bool HasType(const nlohmann::json& v, const std::string& type) {
    if (type == "null") return v.is_null();
    if (type == "boolean") return v.is_boolean();
    if (type == "string") return v.is_string();
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "number") return v.is_number();
    if (type == "integer") {
      // A float counts as an integer when it has no fractional part: 3.0 passes because get<long
      // long> gives 3 and 3.0 == 3.0, while 3.5 truncates to 3 and fails.
      return v.is_number_integer() || (v.is_number_float() && v.get<double>() == static_cast<double>(v.get<long long>()));
    }
    // An unknown type name matches no value, so a misspelt type rejects everything.
    return false;
  }

  // Only the form "#/$defs/NAME" is understood. Any other reference, or a name missing from $defs,
  // is recorded as a schema error and yields an empty object, which accepts any value, so checking
  // goes on.
  const nlohmann::json& Resolve(const std::string& ref, const std::string& path, std::vector<std::string>& errors) const {
    // Static so the returned reference outlives the call.
    static const nlohmann::json kNothing = nlohmann::json::object();
    const std::string prefix = "#/$defs/";
    if (ref.rfind(prefix, 0) != 0 || !root_.contains("$defs") || !root_["$defs"].contains(ref.substr(prefix.size()))) {
      errors.push_back(path + ": schema error: unresolvable $ref " + ref);
      return kNothing;
    }
    return root_["$defs"][ref.substr(prefix.size())];
  }

  void Check(const nlohmann::json& s, const nlohmann::json& v, const std::string& path,
             std::vector<std::string>& errors) const {
    static const std::set<std::string> kAnnotations = {"$schema", "$id", "title", "description", "$defs"};
    static const std::set<std::string> kKnown = {"type",      "const",    "enum",     "properties", "required",
                                                 "additionalProperties", "items", "minItems", "maxItems",
                                                 "minimum",   "maximum",  "minLength", "pattern",   "oneOf",
                                                 "$ref"};
    // A boolean schema: true accepts every value, false rejects every value.
    if (s.is_boolean()) {
      if (!s.get<bool>()) errors.push_back(path + ": not allowed here");
      return;
    }
    // Unknown keywords are reported, but the keywords that are known are still checked.
    for (const auto& [key, value] : s.items()) {
      if (kAnnotations.count(key) == 0 && kKnown.count(key) == 0) {
        errors.push_back(path + ": schema error: unsupported keyword " + key);
      }
    }
    // The referenced schema is checked at the same path in addition to this schema's own keywords,
    // so both must hold.
    if (s.contains("$ref")) Check(Resolve(s["$ref"].get<std::string>(), path, errors), v, path, errors);
    if (s.contains("type")) {
      // type may be one name or a list, and any listed name is enough: with ["string","null"],
      // null passes.
      const nlohmann::json types = s["type"].is_array() ? s["type"] : nlohmann::json::array({s["type"]});
      bool ok = false;
      for (const auto& t : types) ok = ok || HasType(v, t.get<std::string>());
      if (!ok) {
        errors.push_back(path + ": " + v.dump() + " is not of type " + s["type"].dump());
        return;  // the other keywords would only repeat it
      }
    }
    if (s.contains("const") && v != s["const"]) errors.push_back(path + ": " + v.dump() + " is not " + s["const"].dump());
    if (s.contains("enum")) {
      bool found = false;
      for (const auto& e : s["enum"]) found = found || v == e;
      if (!found) errors.push_back(path + ": " + v.dump() + " is none of " + s["enum"].dump());
    }
    if (v.is_number()) {
      // Bounds are inclusive and compared as doubles. They apply only to numbers, so without a
      // type keyword a string passes a minimum.
      if (s.contains("minimum") && v.get<double>() < s["minimum"].get<double>()) {
        errors.push_back(path + ": " + v.dump() + " is below " + s["minimum"].dump());
      }
      if (s.contains("maximum") && v.get<double>() > s["maximum"].get<double>()) {
        errors.push_back(path + ": " + v.dump() + " is above " + s["maximum"].dump());
      }
    }
    if (v.is_string()) {
      const auto& text = v.get_ref<const std::string&>();
      // size() counts bytes, so a non-ASCII character counts for more than one.
      if (s.contains("minLength") && text.size() < s["minLength"].get<std::size_t>()) {
        errors.push_back(path + ": shorter than " + s["minLength"].dump());
      }
      // regex_search is unanchored: the pattern "ab" matches "xaby". The ECMAScript regex is
      // rebuilt on every check.
      if (s.contains("pattern") && !std::regex_search(text, std::regex(s["pattern"].get<std::string>()))) {
        errors.push_back(path + ": " + v.dump() + " does not match " + s["pattern"].dump());
      }
    }
    if (v.is_array()) {
      if (s.contains("minItems") && v.size() < s["minItems"].get<std::size_t>()) {
        errors.push_back(path + ": fewer than " + s["minItems"].dump() + " items");
      }
      if (s.contains("maxItems") && v.size() > s["maxItems"].get<std::size_t>()) {
        errors.push_back(path + ": more than " + s["maxItems"].dump() + " items");
      }
      if (s.contains("items")) {
        // The single items schema applies to every element, with paths such as $.list[2].
        for (std::size_t i = 0; i < v.size(); ++i) Check(s["items"], v[i], path + "[" + std::to_string(i) + "]", errors);
      }
    }
    if (v.is_object()) {
      if (s.contains("required")) {
        for (const auto& name : s["required"]) {
          if (!v.contains(name.get<std::string>())) errors.push_back(path + ": missing " + name.dump());
        }
      }
      // A key in neither properties nor additionalProperties goes unchecked and is allowed. Listed
      // properties absent from the value are enforced only through required.
      const nlohmann::json properties = s.value("properties", nlohmann::json::object());
      for (const auto& [key, value] : v.items()) {
        if (properties.contains(key)) {
          Check(properties[key], value, path + "." + key, errors);
        } else if (s.contains("additionalProperties")) {
          Check(s["additionalProperties"], value, path + "." + key, errors);
        }
      }
    }
    // Counts the options that report no errors. Both none and several fail: if two options accept
    // the value, the message says "matches 2".
    if (s.contains("oneOf")) {
      int matching = 0;
      for (const auto& option : s["oneOf"]) {
        std::vector<std::string> option_errors;
        Check(option, v, path, option_errors);
        if (option_errors.empty()) ++matching;
      }
      if (matching != 1) {
        errors.push_back(path + ": " + v.dump() + " matches " + std::to_string(matching) + " of oneOf, not exactly 1");
      }
    }
  }

  // Kept whole so that $ref lookups always start at the top-level $defs.
  nlohmann::json root_;
};

}  // namespace lagunor::testing
