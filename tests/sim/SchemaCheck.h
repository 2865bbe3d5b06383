// A JSON Schema validator for the keywords report.schema.json uses (type,
// properties, required, additionalProperties, items, enum, const, minimum,
// $ref into $defs) and no others: a schema using any other keyword is
// refused rather than half checked. Annotations ($schema, $id, title,
// description, $comment) are read past.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace calyra::sim::test {

// Each problem as "JSON pointer: what is wrong"; empty when `doc` fits.
std::vector<std::string> SchemaProblems(const nlohmann::json &schema, const nlohmann::json &doc);

}  // namespace calyra::sim::test
