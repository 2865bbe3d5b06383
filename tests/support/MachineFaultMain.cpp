// A machine that goes with faults nobody took fails the test that made it:
// a broken firmware-core rule must not pass unnoticed because the caller
// ignored the status it got. Tests that provoke a fault on purpose take it
// (Machine::TakeFaults) and check it.
#include <gtest/gtest.h>

#include "Machine.h"

namespace {

void FailTheRunningTest(const std::vector<calyra::host::MachineFault> &faults) {
  std::string text;
  for (const auto &f : faults) text += "  [" + f.rule + "] " + f.detail + "\n";
  ADD_FAILURE() << faults.size() << " machine fault(s) nobody took:\n" << text;
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  calyra::host::Machine::SetUntakenFaultHook(FailTheRunningTest);
  return RUN_ALL_TESTS();
}
