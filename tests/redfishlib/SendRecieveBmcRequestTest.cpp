/*
 * Drives SendRecieveBmcRequest against a fake REST instance that records requests and answers with
 * a preset code or error. The fixture puts CALYRA_PROTOCOL and that fake on one handle, and a
 * request goes out only when the caller passes the instance found there. Each test prepares the
 * fake, makes the call, then compares the returned status, the recorded requests and the trace. A
 * refused call must leave the recorded requests empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "../json/PoolFixture.h"
#include "FakeRest.h"
#include "Library/UefiLib.h"
#include "OrvikRedfishLib.h"
#include "Protocol/Calyra.h"

namespace {

// The driver's child handle as other drivers see it: CALYRA_PROTOCOL and the
// driver's REST instance on one handle.
class SendRecieveBmcRequestTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    ASSERT_EQ(Install(&child_, &calyra_, &driverRest_), EFI_SUCCESS);
  }
  void TearDown() override {
    // The list goes back to the pool before the base fixture is torn down, so that its leak check
    // does not count these headers.
    HttpHeadersFree(&headers_);
    PoolTest::TearDown();
  }
  EFI_STATUS Install(EFI_HANDLE *handle, CALYRA_PROTOCOL *calyra, FakeRest *rest) {
    // A null handle on entry makes the boot services create a new one and store it through the
    // pointer. The final nullptr ends the list of GUID and interface pairs.
    return gBS->InstallMultipleProtocolInterfaces(handle, &gCalyraProtocolGuid, calyra, &gEfiRestProtocolGuid,
                                                  &rest->protocol, nullptr);
  }
  bool TraceHas(const std::string &text) { return machine_.trace().Contains(text); }
  std::string TraceText() { return machine_.trace().Dump(); }

  EFI_HANDLE child_ = nullptr;
  CALYRA_PROTOCOL calyra_{CALYRA_PROTOCOL_REVISION, nullptr, nullptr, nullptr, nullptr};
  FakeRest driverRest_;
  HttpHeaderList headers_{};
  CHAR16 url_[32] = u"/redfish/v1/Systems";
};

TEST_F(SendRecieveBmcRequestTest, SendsThroughTheDriversInstanceAndReturnsOnlyTheStatus) {
  // Three slots are allocated but two are filled, so the later count of 2 shows that the empty
  // slot is not sent.
  headers_.Count = 3;
  ASSERT_EQ(HttpHeadersAllocate(&headers_), EFI_SUCCESS);
  ASSERT_EQ(HttpHeaderSet(&headers_, "Content-Type", "application/json"), EFI_SUCCESS);
  ASSERT_EQ(HttpHeaderSet(&headers_, "X-Auth-Token", "s3cr3t-token"), EFI_SUCCESS);
  char body[] = R"({"BootComplete":true})";
  driverRest_.code = HTTP_STATUS_204_NO_CONTENT;
  driverRest_.responseHeaders.push_back({"X-Auth-Token", "n3w-s3cr3t"});
  UINT32 code = 99;

  // The length leaves out the terminating NUL, which is not part of the JSON payload.
  EXPECT_EQ(SendRecieveBmcRequest(&driverRest_.protocol, HttpMethodPatch, url_, &headers_, body, sizeof body - 1, &code),
            EFI_SUCCESS);
  EXPECT_EQ(code, (UINT32)HTTP_STATUS_204_NO_CONTENT);
  ASSERT_EQ(driverRest_.requests.size(), 1u);
  const auto &seen = driverRest_.requests[0];
  EXPECT_EQ(seen.method, HttpMethodPatch);
  EXPECT_EQ(seen.url, u"/redfish/v1/Systems");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.headers.size(), 2u);
  // The caller's list is lent, not copied or freed.
  EXPECT_STREQ(headers_.Headers[1].FieldValue, "s3cr3t-token");

  EXPECT_TRUE(TraceHas("\nSendRecieveBmcRequest: PATCH /redfish/v1/Systems\n")) << TraceText();
  EXPECT_TRUE(TraceHas("Content-Type - application/json\n"));
  EXPECT_TRUE(TraceHas("X-Auth-Token - <redacted>\n"));
  // The trace prints the enum's value, not the HTTP number: 204 is 7 here, as 201 is 4 in the next
  // test.
  EXPECT_TRUE(TraceHas("\nRF_LIBRARY: SendRecieveBmcRequest Status - Success Status Code - 7\n")) << TraceText();
  // This fragment occurs in both the request's token and the one the fake returns, so a single
  // search covers both directions.
  EXPECT_FALSE(TraceHas("s3cr3t")) << "credentials reached the trace";
  // The response body and headers were discarded: the fixture's leak check.
}

TEST_F(SendRecieveBmcRequestTest, StatusComesFromTheDataBlockTheMessageHoldsAfterTheCall) {
  // The fake swaps the message's data block during the call, so a status read through a pointer
  // saved beforehand would miss the 201.
  driverRest_.replaceDataBlock = true;
  driverRest_.code = HTTP_STATUS_201_CREATED;
  UINT32 code = 0;
  EXPECT_EQ(SendRecieveBmcRequest(&driverRest_.protocol, HttpMethodPost, url_, nullptr, nullptr, 0, &code), EFI_SUCCESS);
  EXPECT_EQ(code, (UINT32)HTTP_STATUS_201_CREATED);
  EXPECT_TRUE(TraceHas("Status Code - 4\n")) << TraceText();
  // The fixture's pool check sees neither a double free nor the new block left behind.
}

TEST_F(SendRecieveBmcRequestTest, TransportErrorIsReportedAndLeavesStatusZero) {
  driverRest_.status = EFI_DEVICE_ERROR;
  driverRest_.code = HTTP_STATUS_500_INTERNAL_SERVER_ERROR;
  // Starting from 99 shows that the call itself writes the zero. The 500 set in the fake must not
  // come through when the transport fails.
  UINT32 code = 99;
  EXPECT_EQ(SendRecieveBmcRequest(&driverRest_.protocol, HttpMethodGet, url_, nullptr, nullptr, 0, &code),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(TraceHas("RF_LIBRARY: SendBMCRequest Error Device Error\n")) << TraceText();
}

TEST_F(SendRecieveBmcRequestTest, RefusesAnyOtherInstance) {
  FakeRest transportRest;  // the controller's own transport, not the driver's instance
  EFI_HANDLE controller = nullptr;
  // This handle carries REST alone, without CALYRA_PROTOCOL, so its instance cannot be taken for
  // the driver's.
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&controller, &gEfiRestProtocolGuid, &transportRest.protocol, nullptr),
            EFI_SUCCESS);
  UINT32 code = 99;
  EXPECT_EQ(SendRecieveBmcRequest(&transportRest.protocol, HttpMethodGet, url_, nullptr, nullptr, 0, &code),
            EFI_NOT_STARTED);
  EXPECT_TRUE(transportRest.requests.empty());
  EXPECT_TRUE(driverRest_.requests.empty());
  EXPECT_TRUE(TraceHas("RF_LIBRARY: SendRecieveBmcRequest Not Match ")) << TraceText();
}

TEST_F(SendRecieveBmcRequestTest, TwoCalyraHandlesMeanNoMatch) {
  EFI_HANDLE second = nullptr;
  // The second handle is as complete as the first. Even the right instance is then refused,
  // because the match depends on there being exactly one such handle.
  CALYRA_PROTOCOL other = calyra_;
  FakeRest otherRest;
  ASSERT_EQ(Install(&second, &other, &otherRest), EFI_SUCCESS);
  UINT32 code = 99;
  EXPECT_EQ(SendRecieveBmcRequest(&driverRest_.protocol, HttpMethodGet, url_, nullptr, nullptr, 0, &code),
            EFI_NOT_STARTED);
  EXPECT_TRUE(driverRest_.requests.empty());
}

TEST_F(SendRecieveBmcRequestTest, InvalidArgumentsAndNoPool) {
  UINT32 code = 99;
  // A URL that is present but has no characters is rejected in the same way as a null one.
  CHAR16 empty[1] = {0};
  EXPECT_EQ(SendRecieveBmcRequest(nullptr, HttpMethodGet, url_, nullptr, nullptr, 0, &code), EFI_INVALID_PARAMETER);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(SendRecieveBmcRequest(&driverRest_.protocol, HttpMethodGet, nullptr, nullptr, nullptr, 0, &code),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(SendRecieveBmcRequest(&driverRest_.protocol, HttpMethodGet, empty, nullptr, nullptr, 0, &code),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(SendRecieveBmcRequest(&driverRest_.protocol, HttpMethodGet, url_, nullptr, nullptr, 0, nullptr),
            EFI_INVALID_PARAMETER);
  // Fails the first allocation, then the second. Both must end the call before anything reaches
  // the fake.
  for (uint64_t n : {1, 2}) {
    machine_.pool().FailAllocationAt(n);
    EXPECT_EQ(SendRecieveBmcRequest(&driverRest_.protocol, HttpMethodGet, url_, nullptr, nullptr, 0, &code),
              EFI_OUT_OF_RESOURCES);
    // Zero turns the injected failure off, so it cannot leak into the next pass or the teardown.
    machine_.pool().FailAllocationAt(0);
  }
  EXPECT_TRUE(driverRest_.requests.empty());
}

TEST_F(SendRecieveBmcRequestTest, UnknownMethodLogsAsUnknown) {
  // 12 lies past HttpMethodMax, which has a name of its own, so it reaches the fallback text. Null
  // headers are accepted here.
  PrintBmcRequest((EFI_HTTP_METHOD)12, url_, nullptr);
  EXPECT_TRUE(TraceHas("\nSendRecieveBmcRequest: Unknown /redfish/v1/Systems\n")) << TraceText();
  EXPECT_STREQ(HttpMethodName(HttpMethodDelete), "DELETE");
  EXPECT_STREQ(HttpMethodName(HttpMethodMax), "MAX");
}

}  // namespace
