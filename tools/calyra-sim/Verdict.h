// Did the boot do what the profile expects? One line either way.
#pragma once
#include <string>

#include "BootRecord.h"
#include "Profile.h"

namespace calyra::sim {

struct Verdict {
  bool ok = false;
  std::string line;  // "boot succeeded: ..." or "boot failed: ..."
};

Verdict Judge(const BootRecord &record, const MachineProfile &profile);

}  // namespace calyra::sim
