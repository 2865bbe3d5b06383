// Links and URLs that name the BMC: the one rule every BMC-provided link and
// every forwarded URL meets, what discovery and the pass-through compose and
// send with it (the scripted transport records every URL), and the bound on
// the response bodies the driver copies.
#include <string>
#include <vector>

#include "BmcComFixture.h"

namespace bmccom {
namespace {

using Headers = ScriptedRest::Headers;

constexpr const char *kBmc = "https://169.254.0.17:443";

struct LinkCase {
  std::string link;
  const char *path;  // what it is reduced to; nullptr: refused
};

// Hostile and broken values a BMC (or a caller) may give, with the port 443
// the fixture configures.
std::vector<LinkCase> LinkCases() {
  std::string withNul("/redfish/v1/a\0@evil/x", 21);
  return {
      {"/redfish/v1/Systems/1", "/redfish/v1/Systems/1"},
      {"/", "/"},
      {"/redfish/v1/Systems?$expand=.#frag", "/redfish/v1/Systems?$expand=.#frag"},
      {"/redfish/v1/a@b/c", "/redfish/v1/a@b/c"},  // "@" past the first segment is a path character
      {"/redfish/v1/%2F%40x", "/redfish/v1/%2F%40x"},
      {"https://169.254.0.17:443/redfish/v1/x", "/redfish/v1/x"},
      {"HTTPS://169.254.0.17/redfish/v1/x", "/redfish/v1/x"},
      {"https://169.254.0.17:443/", "/"},
      {"@attacker.example/redfish/v1/x", nullptr},
      {"/@attacker.example/redfish/v1/x", nullptr},
      {"/x@attacker.example", nullptr},
      {"//evil/x", nullptr},
      {"/a\r\nHost: x", nullptr},
      {"/a\tb", nullptr},
      {"/a b", nullptr},
      {"/a\x7f", nullptr},
      {"/a\xc3\xa9", nullptr},
      {"http://169.254.0.17/x", nullptr},
      {"http://169.254.0.17:443/x", nullptr},
      {"https://other:443/x", nullptr},
      {"https://169.254.0.17:444/x", nullptr},
      {"https://169.254.0.17:443@evil/x", nullptr},
      {"https://169.254.0.17.evil/x", nullptr},
      {"https://169.254.0.1/x", nullptr},
      {"https://169.254.0.17:443", nullptr},
      {"https://169.254.0.17:443//evil/x", nullptr},
      {"https:/169.254.0.17:443/x", nullptr},
      {"ftp://169.254.0.17:443/x", nullptr},
      {"", nullptr},
      {"redfish/v1", nullptr},
      {"/redfish/v1/\\x", nullptr},
      {"\\\\evil/x", nullptr},
      {withNul, "/redfish/v1/a"},  // the text ends at the NUL: what follows is never read
      {"/" + std::string(CALYRA_MAX_LINK_LENGTH - 1, 'a'), "long"},
      {"/" + std::string(CALYRA_MAX_LINK_LENGTH, 'a'), nullptr},
  };
}

class LinkTest : public BmcComTest {};

TEST_F(LinkTest, OnlyPathsOnTheBmcAreAccepted) {
  for (const LinkCase &c : LinkCases()) {
    SCOPED_TRACE(testing::PrintToString(c.link.substr(0, 64)));
    const CHAR8 *path = CalyraBmcLinkPath(instance_, c.link.c_str());
    std::u16string wide(c.link.begin(), c.link.end());
    for (auto &ch : wide) ch = static_cast<unsigned char>(ch);
    const CHAR16 *widePath = CalyraBmcLinkPath(instance_, reinterpret_cast<const CHAR16 *>(wide.c_str()));
    if (c.path == nullptr) {
      EXPECT_EQ(path, nullptr);
      EXPECT_EQ(widePath, nullptr);
      continue;
    }
    ASSERT_NE(path, nullptr);
    ASSERT_NE(widePath, nullptr);
    std::string expected = std::string(c.path) == "long" ? c.link : c.path;
    EXPECT_EQ(std::string(path), expected);
    EXPECT_EQ(Narrow(widePath), expected);
    // Composed as every request composes it, the URL's authority is the BMC's.
    std::string url = std::string(kBmc) + path;
    EXPECT_EQ(url.find('/', 8), std::string(kBmc).size());
  }
}

// Characters past 0xFF in a UCS-2 URL are not narrowed into ASCII ones.
TEST_F(LinkTest, WideCharactersAreNotNarrowed) {
  const char16_t *cases[] = {u"/a\u0120b", u"https://169.254.0.17\u013a443/x", u"\u012fevil/x", u"/\u0140x"};
  for (const char16_t *c : cases) {
    EXPECT_EQ(CalyraBmcLinkPath(instance_, reinterpret_cast<const CHAR16 *>(c)), nullptr);
  }
}

TEST_F(LinkTest, TheAuthorityFollowsTheConfiguredPort) {
  struct Case {
    UINT16 port;
    const char *link;
    bool accepted;
  };
  const Case cases[] = {
      {8443, "https://169.254.0.17:8443/x", true},
      {8443, "https://169.254.0.17/x", false},
      {8443, "https://169.254.0.17:443/x", false},
      {0, "https://169.254.0.17/x", true},
      {0, "https://169.254.0.17:443/x", true},
      {0, "https://169.254.0.17:8443/x", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.link) + " port " + std::to_string(c.port));
    instance_->BmcPort = c.port;
    EXPECT_EQ(CalyraBmcLinkPath(instance_, c.link) != nullptr, c.accepted);
  }
  instance_->BmcIpText[0] = 0;  // no BMC address: nothing names it
  EXPECT_EQ(CalyraBmcLinkPath(instance_, "/x"), nullptr);
}

// ------------------------------------------------------------------ discovery

// Every refused link is traced by field without its bytes and treated as a
// missing one: the standard Sessions and InventoryData paths, no GET of a
// refused collection or member. Every URL that went out names the BMC.
TEST_F(LinkTest, DiscoveryNeverComposesAUrlFromARefusedLink) {
  instance_->AuthMode = CALYRA_AUTH_SESSION;
  const char *root = R"({
    "Systems": {"@odata.id": "@attacker.example/redfish/v1/Systems"},
    "Chassis": {"@odata.id": "https://169.254.0.17:443/redfish/v1/Chassis"},
    "Links": {"Sessions": {"@odata.id": "//attacker.example/redfish/v1/SessionService/Sessions"}},
    "Oem": {"InventoryData": {"@odata.id": "http://169.254.0.17/redfish/v1/Oem/Orvik/InventoryData"}}
  })";
  rest_.ThenJson(root)
      .Then({EFI_SUCCESS, HTTP_STATUS_201_CREATED,
             {{"X-Auth-Token", "tok"}, {"Location", "https://attacker.example/redfish/v1/SessionService/Sessions/1"}},
             R"({"Id": "1"})"})
      .ThenStatus(HTTP_STATUS_404_NOT_FOUND)
      .ThenJson(R"({"Members": [{"@odata.id": "/redfish/v1/Chassis/A\r\nX: y"}]})");
  ASSERT_EQ(CalyraGetRootServiceRequest(instance_), EFI_SUCCESS);
  std::vector<std::string> urls;
  for (const auto &s : rest_.seen) urls.push_back(s.url);
  EXPECT_EQ(urls, (std::vector<std::string>{std::string(kBmc) + "/redfish/v1/",
                                            std::string(kBmc) + "/redfish/v1/SessionService/Sessions",
                                            std::string(kBmc) + "/redfish/v1/Oem/Orvik/InventoryData",
                                            std::string(kBmc) + "/redfish/v1/Chassis"}));
  for (const char *field : {"Sessions", "InventoryData", "Systems", "session Location", "Chassis member"}) {
    EXPECT_TRUE(Traced(std::string("CALYRA: Refused ") + field + " link from the BMC")) << field;
  }
  // Only the traced answers themselves hold the hostile text.
  for (const auto &line : machine_.trace().lines()) {
    if (line.text.rfind("InitialSendRecieveBmcRequest: Status", 0) == 0) continue;
    EXPECT_EQ(line.text.find("attacker"), std::string::npos) << line.text;
  }
  EXPECT_EQ(instance_->SessionsUri, nullptr);
  EXPECT_STREQ(instance_->InventoryDataUri, CALYRA_DEFAULT_INVENTORY_DATA_URI);
  EXPECT_EQ(instance_->ChassisUri, nullptr);
  EXPECT_EQ(instance_->SystemUri, nullptr);

  // The session is closed through the member its Id names, on the BMC.
  rest_.ThenStatus(HTTP_STATUS_204_NO_CONTENT);
  EXPECT_EQ(CloseBmcSession(instance_), EFI_SUCCESS);
  EXPECT_EQ(rest_.seen.back().method, HttpMethodDelete);
  EXPECT_EQ(rest_.seen.back().url, std::string(kBmc) + "/redfish/v1/SessionService/Sessions/1");
}

TEST_F(LinkTest, InventoryDataLinksAreCheckedToo) {
  instance_->AuthMode = CALYRA_AUTH_BASIC;
  rest_.ThenJson(R"({"InventoryData": {"@odata.id": "/redfish/v1/Inv"}})")
      .ThenJson(R"({"System": {"@odata.id": "https://other:443/redfish/v1/Systems/1"},
                    "Chassis": {"@odata.id": "https://169.254.0.17/redfish/v1/Chassis/1"}})");
  ASSERT_EQ(CalyraGetRootServiceRequest(instance_), EFI_SUCCESS);
  EXPECT_EQ(rest_.seen.size(), 2u);
  EXPECT_EQ(rest_.seen[1].url, std::string(kBmc) + "/redfish/v1/Inv");
  EXPECT_TRUE(Traced("CALYRA: Refused System link from the BMC"));
  EXPECT_EQ(instance_->SystemUri, nullptr);
  EXPECT_EQ(Narrow(instance_->ChassisUri), "/redfish/v1/Chassis/1");
}

// ------------------------------------------------------------------ forwarded requests

class ForwardLinkTest : public BmcComTest {
 protected:
  void SetUp() override {
    BmcComTest::SetUp();
    GiveCredentials();
    OpenSession("tok-1", "/redfish/v1/SessionService/Sessions/1");
  }
  EFI_STATUS Forward(const std::u16string &url) {
    EFI_HTTP_REQUEST_DATA data{HttpMethodGet, const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(url.c_str()))};
    EFI_HTTP_MESSAGE request{};
    request.Data.Request = &data;
    EFI_HTTP_MESSAGE response{};
    response.Data.Response = static_cast<EFI_HTTP_RESPONSE_DATA *>(AllocateZeroPool(sizeof(EFI_HTTP_RESPONSE_DATA)));
    EFI_STATUS s = instance_->CalyraRestProtocol.SendReceive(&instance_->CalyraRestProtocol, &request, &response);
    EXPECT_EQ(data.Url, reinterpret_cast<const CHAR16 *>(url.c_str()));
    EXPECT_EQ(request.HeaderCount, 0u);
    EXPECT_EQ(instance_->RequestInProgress, 0);
    FreePool(response.Data.Response);
    HttpHeaderList received{response.HeaderCount, response.Headers};
    HttpHeadersFree(&received);
    FreePool(response.Body);
    return s;
  }
};

// Credentials and the Host header go only with a request to the BMC; any
// other Redfish URL is refused before anything is sent, in every mode.
TEST_F(ForwardLinkTest, CredentialsGoOnlyToTheBmc) {
  struct Case {
    std::u16string url;
    const char *sent;  // nullptr: refused
  };
  const Case cases[] = {
      {u"/redfish/v1/Systems", "https://169.254.0.17:443/redfish/v1/Systems"},
      {u"https://169.254.0.17:443/redfish/v1/Chassis", "https://169.254.0.17:443/redfish/v1/Chassis"},
      {u"https://169.254.0.17/redfish/v1/Chassis", "https://169.254.0.17/redfish/v1/Chassis"},
      {u"http://169.254.0.17:443/redfish/v1/Systems", nullptr},
      {u"http://169.254.0.17/redfish/v1/Systems", nullptr},
      {u"https://other.example/redfish/v1/Systems", nullptr},
      {u"https://169.254.0.17:444/redfish/v1/Systems", nullptr},
      {u"https://169.254.0.17:443@attacker.example/redfish/v1/Systems", nullptr},
      {u"@attacker.example/redfish/v1/Systems", nullptr},
      {u"//attacker.example/redfish/v1/Systems", nullptr},
      {u"x/redfish/v1/Systems", nullptr},
      {u"/redfish/v1/Systems\r\nX-Injected: 1", nullptr},
      {u"/redfish/v1/\\Systems", nullptr},
  };
  for (UINT8 mode : {CALYRA_AUTH_BASIC, CALYRA_AUTH_SESSION}) {
    instance_->AuthMode = mode;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.url.begin(), c.url.end()) + " mode " + std::to_string(mode));
      rest_.seen.clear();
      const size_t mark = TraceMark();
      if (c.sent == nullptr) {
        EXPECT_EQ(Forward(c.url), EFI_ACCESS_DENIED);
        EXPECT_TRUE(rest_.seen.empty());
        EXPECT_TRUE(TracedSince(mark, "CALYRA: Refused a forwarded request to a URL that is not the BMC's - Access Denied"));
        continue;
      }
      rest_.ThenJson("{}");
      ASSERT_EQ(Forward(c.url), EFI_SUCCESS);
      ASSERT_EQ(rest_.seen.size(), 1u);
      EXPECT_EQ(rest_.seen[0].url, c.sent);
      ASSERT_EQ(rest_.seen[0].headers.size(), 2u);
      EXPECT_EQ(rest_.seen[0].headers[0], (std::pair<std::string, std::string>{"Host", "169.254.0.17:443"}));
      EXPECT_EQ(rest_.seen[0].headers[1].first, mode == CALYRA_AUTH_BASIC ? "Authorization" : "X-Auth-Token");
    }
  }
}

// The password never goes to a Sessions link set by other means that is not
// a path on the BMC, and no request is built from such a path.
TEST_F(LinkTest, SessionPostAndRequestsTakeOnlyPaths) {
  instance_->AuthMode = CALYRA_AUTH_SESSION;
  GiveCredentials();
  instance_->SessionsUri = AsciiStrToUnicodeDup("https://169.254.0.17:443@attacker.example/s");
  rest_.Then({EFI_SUCCESS, HTTP_STATUS_201_CREATED, {{"X-Auth-Token", "t"}, {"Location", "/s/1"}}, ""});
  ASSERT_EQ(CreateBmcSession(instance_), EFI_SUCCESS);
  EXPECT_EQ(rest_.seen[0].url, std::string(kBmc) + "/redfish/v1/SessionService/Sessions");
  EXPECT_TRUE(Traced("CALYRA: Refused Sessions link from the BMC"));

  for (const char *path : {"@attacker.example/x", "https://169.254.0.17:443/x", ""}) {
    SCOPED_TRACE(path);
    CHAR16 *url = nullptr;
    HttpHeaderList headers{0, nullptr};
    EXPECT_EQ(BuildBmcRequest(instance_, path, &url, &headers, TRUE, FALSE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(url, nullptr);
    EXPECT_EQ(headers.Headers, nullptr);
  }
}

// A refused request spends no session re-creation.
TEST_F(ForwardLinkTest, RefusedRequestCreatesNoSession) {
  instance_->AuthMode = CALYRA_AUTH_SESSION;
  CalyraForgetSession(instance_);
  EXPECT_EQ(Forward(u"https://other.example/redfish/v1/Systems"), EFI_ACCESS_DENIED);
  EXPECT_TRUE(rest_.seen.empty());
}

// ------------------------------------------------------------------ body bound

class BodyBoundTest : public BmcComTest {};

// A body over the bound is refused before any copy: the exchange fails with
// EFI_BAD_BUFFER_SIZE, the caller gets no body, and the pool never holds a
// second body. A body at the bound is copied as before.
TEST_F(BodyBoundTest, LargerBodyFailsTheExchangeAndIsNotCopied) {
  struct Case {
    size_t size;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {CALYRA_MAX_RESPONSE_BODY_SIZE + 1, EFI_BAD_BUFFER_SIZE},
      {CALYRA_MAX_RESPONSE_BODY_SIZE, EFI_SUCCESS},
  };
  CHAR16 url[] = u"https://169.254.0.17:443/redfish/v1/";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    const uint64_t before = machine_.pool().stats().liveBytes;
    std::string body(c.size, ' ');
    body.front() = '{';
    body.back() = '}';
    rest_.Then({EFI_SUCCESS, HTTP_STATUS_200_OK, {{"Content-Type", "application/json"}}, body});
    body.clear();
    body.shrink_to_fit();
    CHAR8 *text = nullptr;
    UINTN length = 7;
    UINT32 code = 0;
    HttpHeaderList received{0, nullptr};
    EFI_STATUS s =
        InitialSendRecieveBmcRequest(&rest_.protocol, HttpMethodGet, url, nullptr, nullptr, 0, &received, &text, &length, &code);
    EXPECT_EQ(s, c.status);
    EXPECT_EQ(code, HTTP_STATUS_200_OK);
    EXPECT_EQ(received.Count, 1u);
    HttpHeadersFree(&received);
    if (EFI_ERROR(c.status)) {
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(length, 0u);
      EXPECT_TRUE(Traced("InitialSendRecieveBmcRequest: Response body of 16777217 bytes is over the 16777216-byte bound - "
                         "Bad Buffer Size"));
      EXPECT_LT(machine_.pool().stats().peakBytes, before + c.size + 64 * 1024) << "the body was copied";
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(length, c.size);
      EXPECT_EQ(text[c.size], 0);
    }
    FreePool(text);
  }
}

// Discovery fails the request whose answer is over the bound and parses
// nothing of it; the root's own failure ends discovery with that status.
TEST_F(BodyBoundTest, DiscoveryFailsTheOversizedAnswer) {
  std::string big(CALYRA_MAX_RESPONSE_BODY_SIZE + 1, ' ');
  big.front() = '{';
  big.back() = '}';
  rest_.ThenJson(big);
  EXPECT_EQ(CalyraGetRootServiceRequest(instance_), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(rest_.seen.size(), 1u);

  instance_->AuthMode = CALYRA_AUTH_BASIC;
  GiveCredentials();
  rest_.seen.clear();
  rest_.ThenJson(R"({"Systems": {"@odata.id": "/redfish/v1/Systems"}})")
      .ThenJson(big)  // InventoryData
      .ThenJson(big);  // the Systems collection
  EXPECT_EQ(CalyraGetRootServiceRequest(instance_), EFI_SUCCESS);
  EXPECT_EQ(rest_.seen.size(), 3u);
  EXPECT_EQ(instance_->InventoryDataReceived, 0);
  EXPECT_EQ(instance_->SystemUri, nullptr);
}

// The session's answer is only a fallback: an oversized one still leaves
// the session the BMC opened stored.
TEST_F(BodyBoundTest, OversizedSessionAnswerKeepsTheSession) {
  instance_->AuthMode = CALYRA_AUTH_SESSION;
  GiveCredentials();
  std::string big(CALYRA_MAX_RESPONSE_BODY_SIZE + 1, ' ');
  rest_.Then({EFI_SUCCESS, HTTP_STATUS_201_CREATED,
              {{"X-Auth-Token", "t"}, {"Location", "/redfish/v1/SessionService/Sessions/2"}}, big});
  EXPECT_EQ(CreateBmcSession(instance_), EFI_SUCCESS);
  EXPECT_STREQ(instance_->SessionToken, "t");
  EXPECT_EQ(Narrow(instance_->SessionLocation), "/redfish/v1/SessionService/Sessions/2");
}

}  // namespace
}  // namespace bmccom
