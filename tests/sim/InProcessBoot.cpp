/*
 * Runs one simulated boot from start to verdict: it starts a BMC target, points the board at it,
 * runs the boot and judges the record. Both sides get the same build-time account, so login
 * succeeds unless the faults prevent it.
 */
#include "InProcessBoot.h"

#include <chrono>

#include "BootRunner.h"
#include "CalyraBuildConfig.h"
#include "SimRunner.h"
#include "Target.h"

namespace calyra::sim::test {

InProcessBoot BootInProcess(const InProcessSettings &settings, const Redactor &redactor) {
  TargetSettings ts;
  ts.stateDir = settings.keysDir.string();
  ts.user = CALYRA_BUILD_FW_USER;
  ts.password = CALYRA_BUILD_FW_PASSWORD;
  ts.faults = settings.faults;
  Target target(ts);
  // Separate from keysDir, so keys can outlive this call while the board's state does not.
  TempDir state;
  RunSettings run;
  run.board.profile = settings.profile;
  run.board.endpointHost = target.host();
  run.board.endpointPort = target.port();
  run.board.defaultCaPem = target.caPem();
  run.board.user = CALYRA_BUILD_FW_USER;
  run.board.password = CALYRA_BUILD_FW_PASSWORD;
  run.stateDir = state.path().string();
  run.strapLevel = settings.strapLevel;
  run.failAllocationAt = settings.failAllocationAt;
  InProcessBoot b;
  b.record = RunBoot(run, redactor, std::chrono::steady_clock::now());
  // Must precede Judge, which reads the completed record.
  target.Fill(b.record);
  b.verdict = Judge(b.record, settings.profile);
  return b;
}

}  // namespace calyra::sim::test
