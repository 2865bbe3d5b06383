// Trust comes from the certificate store and nowhere else, and the peer's
// address is checked against the address the firmware composed.
#include "TransportFixture.h"
#include "TrustBundle.h"

namespace calyra::host::test {
namespace {

using TrustTest = TransportTest;

std::vector<uint8_t> WithCrlf(const std::vector<uint8_t> &pem) {
  std::vector<uint8_t> out;
  for (uint8_t c : pem) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

TEST_F(TrustTest, StoreCaInAnyEnrolledFormIsTrusted) {
  const std::vector<uint8_t> pem = ReadBytes(emu_->ca_pem());
  const std::vector<std::vector<uint8_t>> forms = {CertificateToDer(pem), WithCrlf(pem)};
  for (const auto &form : forms) {
    ASSERT_FALSE(form.empty());
    ASSERT_EQ(store_->Delete(nullptr), EFI_SUCCESS);
    ASSERT_EQ(store_->Enroll(gRedfishDefaultCertGuid, form), EFI_SUCCESS);
    auto transport = MakeTransport();
    Answer a = Exchange(*transport, {HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)});
    EXPECT_EQ(a.status, EFI_SUCCESS) << transport->exchanges().back().error;
    EXPECT_EQ(a.code, HTTP_STATUS_200_OK);
  }
}

TEST_F(TrustTest, EmptyStoreTrustsNothingEvenWithASystemBundle) {
  ASSERT_EQ(store_->Delete(nullptr), EFI_SUCCESS);
  Answer a = Exchange({HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)});
  EXPECT_EQ(a.status, EFI_ABORTED) << transport_->exchanges().back().error;
  EXPECT_TRUE(Ledger().empty());
}

TEST_F(TrustTest, CertificateFromAnUntrustedCaIsAborted) {
  bmc::Config cfg;
  cfg.faults.untrusted_certificate = true;
  StartEmulator(cfg);
  transport_ = MakeTransport();
  Answer a = Exchange({HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)});
  EXPECT_EQ(a.status, EFI_ABORTED) << transport_->exchanges().back().error;
  EXPECT_TRUE(Ledger().empty());
}

TEST_F(TrustTest, CertificateWithoutTheComposedAddressIsAborted) {
  // The emulator's certificate names 169.254.0.17 and 127.0.0.1; a firmware
  // that composed another address reaches the same server but must not
  // accept it.
  RestTransportOptions options = transport_->options();
  options.endpoints["169.254.0.18:443"] = "127.0.0.1:" + std::to_string(emu_->port());
  CertificateStore *store = store_.get();
  RestTransport transport(machine_->pool(), [store] { return store->X509Certificates(); }, options);

  std::u16string url = u"https://169.254.0.18/redfish/v1/";
  EFI_HTTP_REQUEST_DATA data{HttpMethodGet, url.data()};
  EFI_HTTP_MESSAGE request{};
  request.Data.Request = &data;
  EFI_HTTP_MESSAGE response{};
  EXPECT_EQ(transport.SendReceive(&request, &response), EFI_ABORTED) << transport.exchanges().back().error;
  EXPECT_NE(transport.exchanges().back().error.find("169.254.0.18"), std::string::npos)
      << transport.exchanges().back().error;
  EXPECT_EQ(response.Data.Response, nullptr);
  EXPECT_TRUE(Ledger().empty());
}

TEST_F(TrustTest, UnmappedAddressIsNeverContacted) {
  std::u16string url = u"https://169.254.0.99/redfish/v1/";
  EFI_HTTP_REQUEST_DATA data{HttpMethodGet, url.data()};
  EFI_HTTP_MESSAGE request{};
  request.Data.Request = &data;
  EFI_HTTP_MESSAGE response{};
  EXPECT_EQ(transport_->SendReceive(&request, &response), EFI_NO_MAPPING);
  EXPECT_EQ(transport_->handshakes(), 0u);
}

TEST_F(TrustTest, EnrollmentTakesEffectAtTheNextConnection) {
  ASSERT_EQ(store_->Delete(nullptr), EFI_SUCCESS);
  EXPECT_EQ(Exchange({HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)}).status, EFI_ABORTED);
  TrustEmulatorCa();
  EXPECT_EQ(Exchange({HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)}).status, EFI_SUCCESS);
}

TEST_F(TrustTest, ChangedTrustSetIsNotServedByTheKeptConnection) {
  // The bundle is made once and kept while the store's entries stay the
  // same; a change must still reach libcurl before the next exchange, so a
  // connection opened under the old set is not reused under the new one.
  const std::vector<uint8_t> ca = ReadBytes(emu_->ca_pem());
  const std::vector<uint8_t> stranger = ReadBytes(state_.path() / "untrusted-ca.pem");
  ASSERT_FALSE(stranger.empty());
  ASSERT_EQ(Exchange({HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)}).status, EFI_SUCCESS);
  ASSERT_EQ(Exchange({HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)}).status, EFI_SUCCESS);
  ASSERT_EQ(transport_->handshakes(), 1u);

  ASSERT_EQ(store_->Delete(nullptr), EFI_SUCCESS);
  ASSERT_EQ(store_->Enroll(gRedfishDefaultCertGuid, stranger), EFI_SUCCESS);
  EXPECT_EQ(Exchange({HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)}).status, EFI_ABORTED);
  const uint64_t before = transport_->handshakes();

  // The emulator's CA beside the stranger, in another form: a new set that
  // verifies, so one new connection and then that one kept.
  ASSERT_EQ(store_->Enroll(gRedfishDefaultCertGuid, CertificateToDer(ca)), EFI_SUCCESS);
  EXPECT_EQ(Exchange({HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)}).status, EFI_SUCCESS);
  EXPECT_EQ(Exchange({HttpMethodGet, "/redfish/v1/", FirmwareHeaders(false)}).status, EFI_SUCCESS);
  EXPECT_EQ(transport_->handshakes(), before + 1);
  EXPECT_EQ(Ledger().size(), 4u);
}

TEST(TrustBundle, EntriesThatAreNoCertificateAreLeftOut) {
  TrustBundle b = MakeTrustBundle({{gRedfishDefaultCertGuid, {'n', 'o', 'p', 'e'}}});
  EXPECT_EQ(b.certificates, 0u);
  EXPECT_EQ(b.skipped, 1u);
  EXPECT_TRUE(b.pem.empty());
}

}  // namespace
}  // namespace calyra::host::test
