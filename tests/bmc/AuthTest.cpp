/*
 * Checks over HTTPS who gets an answer from the emulator, which accounts it accepts and what it
 * keeps in its state folder. The fixture starts a fresh emulator with a default Config before a
 * test body runs, and the requests go through the shared client(). The two plain tests build their
 * own Emulator instead, because one needs a chosen account list and the other needs two starts
 * over the same folder.
 */
#include <nlohmann/json.hpp>

#include "BmcTestSupport.h"

namespace calyra::bmc::test {
namespace {

class AuthTest : public EmulatorTest {
 protected:
  void SetUp() override { StartWith({}); }
};

TEST_F(AuthTest, ServiceRootAnswersWithoutAuthenticationWithOrWithoutSlash) {
  HttpResult slash = client().Get("/redfish/v1/");
  HttpResult bare = client().Get("/redfish/v1");
  ASSERT_EQ(slash.code, CURLE_OK);
  EXPECT_EQ(slash.status, 200);
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(slash.body, bare.body);
  EXPECT_EQ(slash.header("content-type"), "application/json;charset=utf-8");
  EXPECT_EQ(slash.header("odata-version"), "4.0");
  auto root = nlohmann::json::parse(slash.body);
  EXPECT_EQ(root["RedfishVersion"], "1.15.1");
  EXPECT_EQ(root["Links"]["Sessions"]["@odata.id"], "/redfish/v1/SessionService/Sessions");
  EXPECT_EQ(root["Oem"]["Orvik"]["InventoryData"]["@odata.id"], "/redfish/v1/Oem/Orvik/InventoryData");
  EXPECT_EQ(client().Get("/redfish").status, 200);
}

TEST_F(AuthTest, OtherResourcesWantCredentials) {
  HttpResult r = client().Get("/redfish/v1/Systems");
  EXPECT_EQ(r.status, 401);
  // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
  // realm's text open.
  EXPECT_EQ(r.header("www-authenticate").rfind("Basic realm=\"", 0), 0u) << r.header("www-authenticate");
  EXPECT_TRUE(nlohmann::json::parse(r.body).contains("error"));
  // Unknown resources do not tell an anonymous client whether they exist.
  EXPECT_EQ(client().Get("/redfish/v1/NoSuchThing").status, 401);
}

TEST_F(AuthTest, BasicAuthentication) {
  EXPECT_EQ(client().Get("/redfish/v1/Systems/1", DefaultAccount()).status, 200);
  Basic wrong = DefaultAccount();
  // One extra letter gives a near miss. Password and user name are spoiled in separate requests,
  // so a check that ignored either one would show up.
  wrong.password += "x";
  EXPECT_EQ(client().Get("/redfish/v1/Systems/1", wrong).status, 401);
  Basic other_user = DefaultAccount();
  other_user.user += "x";
  EXPECT_EQ(client().Get("/redfish/v1/Systems/1", other_user).status, 401);
  EXPECT_EQ(client().GetWithToken("/redfish/v1/Systems/1", "00000000000000000000000000000000").status, 401);
}

TEST_F(AuthTest, UnknownResourceIs404WithRedfishError) {
  // The credentials matter here: without them the answer would be 401, whatever the path.
  HttpResult r = client().Get("/redfish/v1/Systems/9", DefaultAccount());
  EXPECT_EQ(r.status, 404);
  auto body = nlohmann::json::parse(r.body);
  ASSERT_TRUE(body.contains("error"));
  EXPECT_TRUE(body["error"]["@Message.ExtendedInfo"].is_array());
}

TEST(AccountConfigTest, ConfiguredAccountsReplaceTheDefault) {
  TempDir dir;
  Config cfg;
  cfg.state_dir = dir.path();
  cfg.accounts = {{"operator", "op-secret-1"}};
  Emulator emu(cfg);
  std::string error;
  ASSERT_TRUE(emu.start(&error)) << error;
  Client c(emu.port(), emu.ca_pem());
  EXPECT_EQ(c.Get("/redfish/v1/Systems", Basic{"operator", "op-secret-1"}).status, 200);
  // A configured list takes the place of the built-in account and does not add to it.
  EXPECT_EQ(c.Get("/redfish/v1/Systems", DefaultAccount()).status, 401);
}

TEST(CertificateTest, StateIsReusedAndKeysArePrivate) {
  TempDir dir;
  std::string first_ca;
  // The emulator of the first round is destroyed before the second starts on the same folder. The
  // second must present the same CA file, or clients that kept a copy of it would stop verifying.
  for (int round = 0; round < 2; ++round) {
    Config cfg;
    cfg.state_dir = dir.path();
    Emulator emu(cfg);
    std::string error;
    ASSERT_TRUE(emu.start(&error)) << error;
    EXPECT_EQ(emu.ca_pem(), dir.path() / "ca.pem");
    if (round == 0) first_ca = ReadFile(emu.ca_pem());
    else EXPECT_EQ(ReadFile(emu.ca_pem()), first_ca);
    Client c(emu.port(), emu.ca_pem());
    EXPECT_EQ(c.Get("/redfish/v1").status, 200);
  }
  for (const char* key : {"ca.key", "server.key", "untrusted-ca.key", "untrusted-server.key"}) {
    auto perms = std::filesystem::status(dir.path() / key).permissions();
    // The mask drops the set-id and sticky bits, so the nine remaining bits must be exactly 0600.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << key;
  }
}

}  // namespace
}  // namespace calyra::bmc::test
