// The boot as a JUnit XML test suite for CI systems: one test case per
// expectation of the profile (its outcome, and the resets, authentication
// mode and upload where it expects them), each failing with the reason.
#pragma once
#include <string>

#include "BootRecord.h"
#include "Profile.h"
#include "Verdict.h"

namespace calyra::sim {

std::string JUnitReport(const BootRecord &record, const Verdict &verdict, const MachineProfile &profile);

}  // namespace calyra::sim
