// The TLS the transport and the emulator accept is their own: TLS 1.2 or
// later with forward-secret AEAD suites, whatever the process's OpenSSL
// defaults allow (these tests run with defaults that allow everything).
#include <openssl/ssl.h>

#include <string>

#include "ScriptedTlsServer.h"
#include "TransportFixture.h"

namespace calyra::host::test {
namespace {

class TlsPolicyTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    MakeRsaCertificate(state_.path(), &rsaCert_, &rsaKey_);
    // Trusted, so a server the policy accepts completes the exchange.
    ASSERT_EQ(store_->Enroll(gRedfishDefaultCertGuid, ReadBytes(rsaCert_)), EFI_SUCCESS);
  }
  std::filesystem::path rsaCert_, rsaKey_;
};

TEST_F(TlsPolicyTest, TransportRefusesServersBelowThePolicy) {
  struct Case {
    const char *name;
    bool rsa;  // else the emulator's ECDSA certificate
    int minVersion, maxVersion;
    std::string tls12Suites;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"TLS 1.1 at most", false, TLS1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0", EFI_ABORTED},
      {"TLS 1.1 at most, RSA", true, TLS1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0", EFI_ABORTED},
      {"CBC suites with ECDHE", false, TLS1_2_VERSION, TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA", EFI_ABORTED},
      {"static RSA with GCM", true, TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384",
       EFI_ABORTED},
      {"static RSA with CBC", true, TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA256:AES128-SHA:DES-CBC3-SHA",
       EFI_ABORTED},
      {"CBC suites with DHE", true, TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA",
       EFI_ABORTED},
      // What the policy keeps for firmware TLS stacks and for everyone else.
      {"DHE-RSA with AES-GCM", true, TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", EFI_SUCCESS},
      {"ECDHE-RSA with ChaCha20", true, TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", EFI_SUCCESS},
      {"ECDHE-ECDSA with AES-GCM", false, TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384",
       EFI_SUCCESS},
      {"TLS 1.3", false, TLS1_3_VERSION, 0, "", EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTlsOptions options;
    options.certFile = c.rsa ? rsaCert_ : state_.path() / "server.pem";
    options.keyFile = c.rsa ? rsaKey_ : state_.path() / "server.key";
    options.minVersion = c.minVersion;
    options.maxVersion = c.maxVersion;
    options.tls12Suites = c.tls12Suites;
    options.answer = [](ScriptedWriter &w) { w.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"); };
    ScriptedTlsServer server(options);
    // The server does serve a client that allows what it offers.
    EXPECT_EQ(ClientHandshake(server.port(), c.minVersion, c.maxVersion, c.tls12Suites), "");
    transport_->options().endpoints.begin()->second = "127.0.0.1:" + std::to_string(server.port());
    Answer a = Exchange({HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)});
    EXPECT_EQ(a.status, c.status) << transport_->exchanges().back().error;
  }
}

TEST_F(TlsPolicyTest, EmulatorRefusesClientsBelowThePolicy) {
  struct Case {
    const char *name;
    int minVersion, maxVersion;
    std::string tls12Suites, tls13Suites;
    bool accepted;
  };
  const Case cases[] = {
      {"TLS 1.1 at most", TLS1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0", "", false},
      {"CBC suites with ECDHE", TLS1_2_VERSION, TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA", "", false},
      {"static RSA", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA", "", false},
      {"CBC suites with DHE", TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA", "", false},
      {"TLS 1.3 with CCM", TLS1_3_VERSION, 0, "", "TLS_AES_128_CCM_SHA256", false},
      {"ECDHE-ECDSA with AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "", true},
      {"ECDHE-ECDSA with ChaCha20", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", "", true},
      {"TLS 1.3 with ChaCha20", TLS1_3_VERSION, 0, "", "TLS_CHACHA20_POLY1305_SHA256", true},
      // What a firmware TLS stack that knows only RSA suites offers: served
      // the RSA certificate.
      {"DHE-RSA with AES-GCM only", TLS1_2_VERSION, TLS1_2_VERSION,
       "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:AES128-GCM-SHA256:AES128-SHA", "", true},
      {"ECDHE-RSA with AES-GCM only", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Checked against the emulator's CA: what is served is a certificate
    // the firmware trusts.
    const std::string error =
        ClientHandshake(emu_->port(), c.minVersion, c.maxVersion, c.tls12Suites, c.tls13Suites, emu_->ca_pem());
    EXPECT_EQ(error.empty(), c.accepted) << error;
  }
}

TEST_F(TlsPolicyTest, EmulatorServesNoTrustedCertificateOfEitherTypeWhenAskedForAnUntrustedOne) {
  bmc::Faults f;
  f.untrusted_certificate = true;
  emu_->set_faults(f);
  for (const char *suites : {"ECDHE-ECDSA-AES128-GCM-SHA256", "DHE-RSA-AES128-GCM-SHA256"}) {
    SCOPED_TRACE(suites);
    EXPECT_NE(ClientHandshake(emu_->port(), TLS1_2_VERSION, TLS1_2_VERSION, suites, "", emu_->ca_pem()), "");
    // It is the certificate that fails: without the check the handshake completes.
    EXPECT_EQ(ClientHandshake(emu_->port(), TLS1_2_VERSION, TLS1_2_VERSION, suites), "");
  }
  emu_->set_faults({});
}

}  // namespace
}  // namespace calyra::host::test
