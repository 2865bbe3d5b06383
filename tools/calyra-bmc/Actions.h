// Actions a mockup resource declares in its "Actions" object (such as
// #ComputerSystem.Reset), answered as a BMC does: parameters checked against
// their allowable values, then accepted.
#pragma once

#include <optional>
#include <string>

#include "BmcEmulator.h"
#include "Mockup.h"
#include "Resources.h"

namespace calyra::bmc {

struct ActionTarget {
  std::string resource;  // the resource that declares the action
  std::string action;
  nlohmann::json declaration;
};

// The action whose target this path is, found in the resource the path sits
// under ("<resource>/Actions/<name>").
std::optional<ActionTarget> FindAction(const Mockup& mockup, const std::string& normalized_path);

// The answer to a request at an action's target; on success *call says what was asked.
ResourceAnswer InvokeAction(const ActionTarget& target, const std::string& method, const std::string& body,
                            ActionCall* call);

}  // namespace calyra::bmc
