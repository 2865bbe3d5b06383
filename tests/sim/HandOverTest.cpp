// The hand-over to the OS, in whole boots run in process: what pool memory
// holds once ExitBootServices has succeeded, and what the harness's Stop
// finds left, when the BMC will not let the firmware end its session.
#include <gtest/gtest.h>

#include <string>

#include "CalyraBuildConfig.h"
#include "InProcessBoot.h"
#include "SimRunner.h"

namespace calyra::sim::test {
namespace {

using HandOver = InProcessBoot;

HandOver BootAgainst(const bmc::Faults &faults, const std::string &authMode) {
  TempDir keys;
  InProcessSettings settings;
  settings.profile = LoadProfile("");
  settings.profile.setup.RFAuthMode = authMode == "basic" ? 1 : 2;
  settings.profile.expect.authMode = authMode;
  settings.faults = faults;
  settings.keysDir = keys.path();
  Redactor redactor;
  redactor.AddSecret(CALYRA_BUILD_FW_PASSWORD);
  return BootInProcess(settings, redactor);
}

size_t Deletes(const BootRecord &r) {
  size_t n = 0;
  for (const Exchange &x : r.exchanges) n += x.method == "DELETE";
  return n;
}

TEST(HandOverTest, UnfailedBootLeavesNoSecretAndRetriesTheStaleMapKey) {
  for (const char *mode : {"session", "basic"}) {
    SCOPED_TRACE(mode);
    HandOver h = BootAgainst({}, mode);
    ASSERT_TRUE(h.verdict.ok) << h.verdict.line;
    const BootPass &last = h.record.passes.back();
    EXPECT_TRUE(last.exitedBootServices);
    // The driver's close at the before-ExitBootServices signal frees pool,
    // so the loader's first key is stale and its second call succeeds.
    EXPECT_EQ(last.exitAttempts, 2);
    EXPECT_EQ(last.secretsInPool, 0u);
    EXPECT_EQ(last.pool.liveBlocks, 0u);
  }
}

TEST(HandOverTest, RefusedSessionDeleteLeavesNoBlockAndNoSecret) {
  for (int refusal : {401, 500}) {
    SCOPED_TRACE(refusal);
    bmc::Faults faults;
    faults.session_delete_status = refusal;
    HandOver h = BootAgainst(faults, "session");
    const BootPass &last = h.record.passes.back();
    EXPECT_TRUE(last.exitedBootServices);
    EXPECT_EQ(last.secretsInPool, 0u) << "a credential or token is readable in the memory the OS inherits";
    EXPECT_EQ(last.pool.liveBlocks, 0u) << last.pool.leakReport;
    EXPECT_TRUE(last.stopped);
    // One DELETE at the hand-over; a refused close ends the session for the
    // firmware, so Stop sends no second one.
    EXPECT_EQ(Deletes(h.record), 1u);
    // The BMC kept the session: the boot is not a success, and says why.
    EXPECT_FALSE(h.verdict.ok);
    EXPECT_NE(h.verdict.line.find("session(s) left open on the BMC"), std::string::npos) << h.verdict.line;
  }
}

}  // namespace
}  // namespace calyra::sim::test
