// A hosted machine, a hand-made instance record on a scripted transport, and
// the checks every test of the BMC conversation ends with: nothing left in
// the pool, no bad frees, no credential in any trace line.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "CalyraBmcCom.h"
#include "Machine.h"
#include "Variables.h"
#include "ScriptedRest.h"
#include "../driver/PoolSecretWatch.h"

namespace bmccom {

using calyra::test::Base64;

// The first trace message holding a credential, or empty.
inline std::string CredentialInTrace(const calyra::host::Trace &trace, const std::string &user, const std::string &password) {
  const std::string basic = Base64(user + ":" + password);
  for (const auto &line : trace.lines()) {
    if ((!password.empty() && line.text.find(password) != std::string::npos) || line.text.find(basic) != std::string::npos)
      return line.text;
  }
  return {};
}

inline std::u16string U16(const char16_t *s) { return s ? std::u16string(s) : std::u16string(); }
inline std::string Narrow(const CHAR16 *s) { return ScriptedRest::Narrow(s); }

class BmcComTest : public ::testing::Test {
 protected:
  static constexpr const char *kUser = "HostAutoFW";
  static constexpr const char *kPassword = "s3cr\"t\\pw";

  void SetUp() override {
    machine_.MakeCurrent();
    baseline_ = machine_.pool().stats().liveBlocks;
    instance_ = static_cast<CalyraInstanceData *>(AllocateZeroPool(sizeof(CalyraInstanceData)));
    instance_->Signature = CALYRA_INSTANCE_SIGNATURE;
    instance_->ControllerRest = &rest_.protocol;
    instance_->CalyraRestProtocol.SendReceive = CalyraRestSendReceive;
    AsciiStrCpyS(instance_->BmcIpText, sizeof(instance_->BmcIpText), "169.254.0.17");
    instance_->BmcPort = 443;
  }
  // The record goes through the driver's own release, so the leak check sees
  // whatever the code under test left in it.
  void TearDown() override {
    CalyraFreeInstance(instance_);
    EXPECT_EQ(machine_.pool().stats().liveBlocks, baseline_) << machine_.pool().LeakReport();
    EXPECT_TRUE(machine_.pool().badFrees().empty());
    EXPECT_EQ(CredentialInTrace(machine_.trace(), kUser, kPassword), "");
  }

  // Credentials as SetBmcAuthentication leaves them.
  void GiveCredentials(const char *user = kUser, const char *password = kPassword) {
    ASSERT_FALSE(EFI_ERROR(AsciiStrDup(user, &instance_->UserName)));
    ASSERT_FALSE(EFI_ERROR(AsciiStrDup(password, &instance_->Password)));
  }
  void OpenSession(const char *token, const char *location) {
    ASSERT_FALSE(EFI_ERROR(AsciiStrDup(token, &instance_->SessionToken)));
    instance_->SessionLocation = AsciiStrToUnicodeDup(location);
  }
  bool Traced(const std::string &text) { return machine_.trace().Contains(text); }
  // Whether a message from the from-th on contains text: for table tests,
  // whose cases share one trace.
  size_t TraceMark() { return machine_.trace().lines().size(); }
  bool TracedSince(size_t from, const std::string &text) {
    const auto &lines = machine_.trace().lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  calyra::host::Machine machine_;
  uint64_t baseline_ = 0;
  ScriptedRest rest_;
  CalyraInstanceData *instance_ = nullptr;
};

}  // namespace bmccom
