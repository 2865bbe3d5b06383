#include "RedfishError.h"

#include <nlohmann/json.hpp>

namespace calyra::bmc {

std::string RedfishErrorBody(const std::string& message_id, const std::string& message) {
  const std::string id = "Base.1.16." + message_id;
  nlohmann::json info = {{"@odata.type", "#Message.v1_1_1.Message"},
                         {"MessageId", id},
                         {"Message", message},
                         {"Severity", "Critical"}};
  nlohmann::json body = {{"error",
                          {{"code", id},
                           {"message", message},
                           {"@Message.ExtendedInfo", nlohmann::json::array({info})}}}};
  return body.dump();
}

}  // namespace calyra::bmc
