/*
 * Switches faults on in a running emulator and checks what a curl client sees: a certificate that
 * does not verify, a forced status, a broken or missing answer, or a delay. A test fills a Faults
 * value and passes it to set_faults, which replaces the previous set, so an empty one ends the
 * fault. The emulator's own request ledger and connection count are compared with the client's
 * view. The last test checks that stopping works while a client is still connected.
 */
#include <chrono>
#include <nlohmann/json.hpp>

#include "BmcTestSupport.h"

namespace calyra::bmc::test {
namespace {

class FaultTest : public EmulatorTest {
 protected:
  void SetUp() override { StartWith({}); }
};

TEST_F(FaultTest, UntrustedCertificateFailsVerificationAndCanBeSwitchedAtRunTime) {
  Faults f;
  f.untrusted_certificate = true;
  emu_->set_faults(f);
  {
    // A certificate is checked only in the handshake, so a new Client is used after each switch; a
    // kept-alive connection would not notice the change.
    Client fresh(emu_->port(), emu_->ca_pem());
    EXPECT_EQ(fresh.Get("/redfish/v1").code, CURLE_PEER_FAILED_VERIFICATION);
  }
  emu_->set_faults({});
  Client fresh(emu_->port(), emu_->ca_pem());
  EXPECT_EQ(fresh.Get("/redfish/v1").status, 200);
}

TEST_F(FaultTest, UntrustedCertificateChainsToTheSecondCa) {
  Faults f;
  f.untrusted_certificate = true;
  emu_->set_faults(f);
  // Verification succeeds with the other CA file, so the earlier failure comes from the unknown
  // issuer and not from a bad host name or a broken certificate.
  Client other_ca(emu_->port(), emu_->ca_pem().parent_path() / "untrusted-ca.pem");
  EXPECT_EQ(other_ca.Get("/redfish/v1").status, 200);
}

TEST_F(FaultTest, StatusForPathAnyMethodOnlyThatPath) {
  Faults f;
  f.status_for_path["/redfish/v1/Systems"] = 500;
  emu_->set_faults(f);
  EXPECT_EQ(client().Get("/redfish/v1/Systems", DefaultAccount()).status, 500);
  EXPECT_EQ(client().Request("POST", "/redfish/v1/Systems", "{}", {}, DefaultAccount()).status, 500);
  // The path must match as a whole: a fault on the collection leaves its member at 200.
  EXPECT_EQ(client().Get("/redfish/v1/Systems/1", DefaultAccount()).status, 200);
}

TEST_F(FaultTest, TruncatedBodyEndsEarly) {
  Faults f;
  f.truncated_body_paths.insert("/redfish/v1/Systems/1");
  emu_->set_faults(f);
  HttpResult r = client().Get("/redfish/v1/Systems/1", DefaultAccount());
  // The header announces more bytes than arrive before the connection ends, so curl reports a
  // partial file although the status line said 200.
  EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(r.status, 200);
  ASSERT_FALSE(r.header("content-length").empty());
  EXPECT_LT(r.body.size(), std::stoul(r.header("content-length")));
  // The same handle recovers with a new connection.
  EXPECT_EQ(client().Get("/redfish/v1/Systems", DefaultAccount()).status, 200);
}

TEST_F(FaultTest, DroppedConnectionGivesNoAnswer) {
  Faults f;
  f.drop_connection_paths.insert("/redfish/v1/Chassis");
  emu_->set_faults(f);
  HttpResult r = client().Get("/redfish/v1/Chassis", DefaultAccount());
  EXPECT_EQ(r.code, CURLE_GOT_NOTHING);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(client().Get("/redfish/v1/Chassis/1", DefaultAccount()).status, 200);
  // The ledger is in order of arrival, so front() is the dropped request and not the successful
  // one after it. Its status of 0 means that no answer was sent.
  EXPECT_EQ(emu_->requests().front().status, 0);
}

TEST_F(FaultTest, MalformedBodyIs200AndNotJson) {
  Faults f;
  f.malformed_body_paths.insert("/redfish/v1/Systems/1");
  emu_->set_faults(f);
  HttpResult r = client().Get("/redfish/v1/Systems/1", DefaultAccount());
  EXPECT_EQ(r.status, 200);
  // accept only tests the syntax and returns false where parse would throw.
  EXPECT_FALSE(nlohmann::json::accept(r.body)) << r.body;
}

TEST_F(FaultTest, DelayHoldsEveryAnswer) {
  Faults f;
  f.delay_ms = 250;
  emu_->set_faults(f);
  // The clock starts before the connection is made, so the measured time includes the handshake;
  // only the lower bound is checked, which a slow machine cannot break.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(client().Get("/redfish/v1").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(250));
  EXPECT_GE(emu_->requests().back().elapsed_ms, 250.0);
}

TEST_F(FaultTest, ManyRequestsShareOneConnection) {
  // Even numbers ask for the system and odd ones for the service root, 30 requests each. A fatal
  // assertion stops the loop at the first failure.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(client().Get(i % 2 ? "/redfish/v1" : "/redfish/v1/Systems/1", DefaultAccount()).status, 200);
  EXPECT_EQ(emu_->connections(), 1u);
  const auto ledger = emu_->requests();
  ASSERT_EQ(ledger.size(), 60u);
  EXPECT_EQ(ledger.front().connection_id, ledger.back().connection_id);
  // A second handle has no connection to reuse, so the count rises to 2 and is shown to follow
  // connections, not requests.
  Client second(emu_->port(), emu_->ca_pem());
  EXPECT_EQ(second.Get("/redfish/v1").status, 200);
  EXPECT_EQ(emu_->connections(), 2u);
}

}  // namespace
}  // namespace calyra::bmc::test

namespace calyra::bmc::test {
namespace {

TEST(LifecycleTest, StopReturnsWhileAClientHoldsItsConnection) {
  TempDir dir;
  Config cfg;
  cfg.state_dir = dir.path();
  Emulator emu(cfg);
  std::string error;
  ASSERT_TRUE(emu.start(&error)) << error;
  Client c(emu.port(), emu.ca_pem());
  ASSERT_EQ(c.Get("/redfish/v1").status, 200);
  // The client's connection is idle but still open here. A stop that waited for the client to
  // close it would hang the test.
  emu.stop();
  // Any transfer error will do, since the exact code depends on how the closed connection is
  // noticed.
  EXPECT_NE(c.Get("/redfish/v1").code, CURLE_OK);
}

}  // namespace
}  // namespace calyra::bmc::test
