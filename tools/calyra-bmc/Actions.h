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

// The PowerState a system is left in by a reset of this type from the given
// one: on for On, ForceOn and the restarts (ForceRestart, GracefulRestart,
// PowerCycle), off for ForceOff and GracefulShutdown; PushPowerButton
// toggles it, and Nmi (an interrupt, not a power change) and any other type
// leave it as it was.
std::string PowerStateAfterReset(const std::string& reset_type, const std::string& current);

}  // namespace calyra::bmc
