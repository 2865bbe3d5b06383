// One whole boot in process, as `calyra-sim boot` runs it against the
// built-in emulator with the build's firmware account: a fresh emulator (its
// sessions and slots) with the given faults, and a fresh NV store.
#pragma once
#include <cstdint>
#include <filesystem>

#include "BmcEmulator.h"
#include "BootRecord.h"
#include "Profile.h"
#include "Redact.h"
#include "Verdict.h"

namespace calyra::sim::test {

struct InProcessSettings {
  MachineProfile profile;
  bmc::Faults faults;
  int strapLevel = 1;
  uint64_t failAllocationAt = 0;  // 0: nothing fails
  // The emulator's keys: made there on the first boot, reused after.
  std::filesystem::path keysDir;
};

struct InProcessBoot {
  BootRecord record;
  Verdict verdict;
};

InProcessBoot BootInProcess(const InProcessSettings &settings, const Redactor &redactor);

}  // namespace calyra::sim::test
