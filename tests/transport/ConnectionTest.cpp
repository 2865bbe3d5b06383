// One kept-alive connection per controller: one handshake for many
// requests, a silent replacement when the BMC restarted, and a bounded wait
// when it hangs.
#include <chrono>
#include <set>

#include "LoopbackProxy.h"
#include "TransportFixture.h"

namespace calyra::host::test {
namespace {

using ConnectionTest = TransportTest;

TEST_F(ConnectionTest, ManyRequestsShareOneHandshake) {
  for (int i = 0; i < 20; ++i) {
    const char *path = i % 2 ? "/redfish/v1/Systems/1" : "/redfish/v1/Chassis/1";
    ASSERT_EQ(Exchange({HttpMethodGet, path, FirmwareHeaders(true)}).code, HTTP_STATUS_200_OK) << i;
  }
  EXPECT_EQ(transport_->handshakes(), 1u);
  std::set<std::string> connections;
  for (const auto &e : Ledger()) connections.insert(e.connection_id);
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(emu_->connections(), 1u);
}

TEST_F(ConnectionTest, ConnectionClosedByARestartedBmcIsReplacedUnnoticed) {
  // The relay closes the kept-alive connection the moment the BMC goes
  // down, as a restarting board does.
  LoopbackProxy relay(emu_->port());
  transport_->options().endpoints.begin()->second = "127.0.0.1:" + std::to_string(relay.port());
  ASSERT_EQ(Exchange({HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)}).code, HTTP_STATUS_200_OK);
  ASSERT_EQ(Exchange({HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)}).code, HTTP_STATUS_200_OK);
  ASSERT_EQ(transport_->handshakes(), 1u);

  relay.DropConnections();
  // Same state folder: same CA, a fresh service. A new port, so no other
  // test can take the old one in between; the relay hides the change.
  StartEmulator({});
  relay.set_upstream(emu_->port());
  Answer a = Exchange({HttpMethodGet, "/redfish/v1/Systems/1", FirmwareHeaders(true)});
  EXPECT_EQ(a.status, EFI_SUCCESS) << transport_->exchanges().back().error;
  EXPECT_EQ(a.code, HTTP_STATUS_200_OK);
  EXPECT_EQ(transport_->handshakes(), 2u);
  ASSERT_EQ(Ledger().size(), 1u);
  EXPECT_EQ(Ledger()[0].path, "/redfish/v1/Systems/1");
}

TEST_F(ConnectionTest, HangingBmcEndsAtTheTimeout) {
  auto transport = MakeTransport(std::chrono::milliseconds(300));
  ASSERT_EQ(Exchange(*transport, {HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)}).code, HTTP_STATUS_200_OK);
  bmc::Faults f;
  f.delay_ms = 2500;
  emu_->set_faults(f);
  const auto start = std::chrono::steady_clock::now();
  Answer a = Exchange(*transport, {HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.status, EFI_TIMEOUT);
  // Generous: the point is that the wait is the transport's, not the BMC's.
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  emu_->set_faults({});
}

TEST_F(ConnectionTest, RefusedDroppedAndCutShortAnswersAreDeviceErrors) {
  bmc::Faults f;
  f.drop_connection_paths.insert("/redfish/v1/Systems/1");
  emu_->set_faults(f);
  EXPECT_EQ(Exchange({HttpMethodGet, "/redfish/v1/Systems/1", FirmwareHeaders(true)}).status, EFI_DEVICE_ERROR);
  emu_->set_faults({});
  EXPECT_EQ(Exchange({HttpMethodGet, "/redfish/v1/Systems/1", FirmwareHeaders(true)}).code, HTTP_STATUS_200_OK);

  // An answer cut short is no answer: the firmware must not parse half a body.
  f = {};
  f.truncated_body_paths.insert("/redfish/v1/Chassis/1");
  emu_->set_faults(f);
  EXPECT_EQ(Exchange({HttpMethodGet, "/redfish/v1/Chassis/1", FirmwareHeaders(true)}).status, EFI_DEVICE_ERROR);
  emu_->set_faults({});
  EXPECT_EQ(Exchange({HttpMethodGet, "/redfish/v1/Chassis/1", FirmwareHeaders(true)}).code, HTTP_STATUS_200_OK);

  // Nothing listens any more: the connection is refused.
  transport_.reset();
  emu_->stop();
  auto transport = MakeTransport();
  EXPECT_EQ(Exchange(*transport, {HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)}).status, EFI_DEVICE_ERROR);
}

}  // namespace
}  // namespace calyra::host::test
