// Error bodies in the shape Redfish clients parse ("error" with extended info).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace calyra::bmc {

// One entry of @Message.ExtendedInfo; the id is the Base registry's message
// name without the registry prefix.
struct RedfishMessage {
  std::string id;
  std::string message;
  std::vector<std::string> args;
  std::string related_property;  // a JSON pointer into the request, or empty
  std::string resolution;
  std::string severity = "Warning";
};

nlohmann::json RedfishMessageJson(const RedfishMessage& m);

std::string RedfishErrorBody(const std::string& message_id, const std::string& message);
// The first message names the error; all of them are listed.
std::string RedfishErrorBody(const std::vector<RedfishMessage>& messages);

}  // namespace calyra::bmc
