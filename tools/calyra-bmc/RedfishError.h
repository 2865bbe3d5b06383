// Error bodies in the shape Redfish clients parse ("error" with extended info).
#pragma once

#include <string>

namespace calyra::bmc {

std::string RedfishErrorBody(const std::string& message_id, const std::string& message);

}  // namespace calyra::bmc
