#include "SchemaCheck.h"

#include <set>

namespace calyra::sim::test {
namespace {

using nlohmann::json;

bool HasType(const json &doc, const std::string &type) {
  if (type == "object") return doc.is_object();
  if (type == "array") return doc.is_array();
  if (type == "string") return doc.is_string();
  if (type == "boolean") return doc.is_boolean();
  if (type == "null") return doc.is_null();
  if (type == "number") return doc.is_number();
  // JSON Schema counts 3.0 as an integer; the report never writes one so.
  if (type == "integer") return doc.is_number_integer() || (doc.is_number_float() && doc.get<double>() == double(int64_t(doc.get<double>())));
  throw std::runtime_error("schema: unknown type " + type);
}

class Checker {
 public:
  explicit Checker(const json &root) : root_(root) {}

  void Check(const json &schema, const json &doc, const std::string &where) {
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) Problem(where, "nothing is allowed here");
      return;
    }
    static const std::set<std::string> kKnown = {"$schema", "$id", "title", "description", "$comment", "$defs",
                                                 "type", "properties", "required", "additionalProperties",
                                                 "items", "enum", "const", "minimum", "$ref"};
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      if (!kKnown.count(it.key())) throw std::runtime_error("schema at " + where + ": unsupported keyword " + it.key());
    }
    if (schema.contains("$ref")) {
      const std::string ref = schema["$ref"];
      if (ref.rfind("#/", 0) != 0) throw std::runtime_error("schema: only local references, not " + ref);
      Check(root_.at(json::json_pointer(ref.substr(1))), doc, where);
    }
    if (schema.contains("type")) {
      const json &t = schema["type"];
      bool fits = false;
      if (t.is_string()) fits = HasType(doc, t);
      for (const json &one : t.is_array() ? t : json::array()) fits |= HasType(doc, one);
      if (!fits) return Problem(where, "is " + std::string(doc.type_name()) + ", wants " + t.dump());
    }
    if (schema.contains("const") && doc != schema["const"]) Problem(where, "is " + doc.dump() + ", wants " + schema["const"].dump());
    if (schema.contains("enum")) {
      bool listed = false;
      for (const json &v : schema["enum"]) listed |= v == doc;
      if (!listed) Problem(where, doc.dump() + " is not one of " + schema["enum"].dump());
    }
    if (schema.contains("minimum") && doc.is_number() && doc.get<double>() < schema["minimum"].get<double>()) {
      Problem(where, doc.dump() + " is below " + schema["minimum"].dump());
    }
    if (doc.is_object()) {
      for (const json &name : schema.value("required", json::array())) {
        if (!doc.contains(name.get<std::string>())) Problem(where, "lacks " + name.get<std::string>());
      }
      const json props = schema.value("properties", json::object());
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string at = where + "/" + it.key();
        if (props.contains(it.key())) {
          Check(props[it.key()], it.value(), at);
        } else if (schema.contains("additionalProperties")) {
          const json &extra = schema["additionalProperties"];
          if (extra.is_boolean() && !extra.get<bool>()) Problem(at, "is not in the schema");
          else Check(extra, it.value(), at);
        }
      }
    }
    if (doc.is_array() && schema.contains("items")) {
      for (size_t i = 0; i < doc.size(); ++i) Check(schema["items"], doc[i], where + "/" + std::to_string(i));
    }
  }

  std::vector<std::string> problems;

 private:
  void Problem(const std::string &where, const std::string &what) { problems.push_back((where.empty() ? "/" : where) + ": " + what); }
  const json &root_;
};

}  // namespace

std::vector<std::string> SchemaProblems(const json &schema, const json &doc) {
  Checker c(schema);
  c.Check(schema, doc, "");
  return c.problems;
}

}  // namespace calyra::sim::test
