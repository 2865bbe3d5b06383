#include <nlohmann/json.hpp>
#include <sstream>

#include "BmcTestSupport.h"

namespace calyra::bmc::test {
namespace {

class LedgerTest : public EmulatorTest {};

TEST_F(LedgerTest, CredentialsNeverReachTheLedger) {
  Config cfg;
  cfg.ledger_file = state_.path() / "ledger.jsonl";
  StartWith(cfg);
  HttpResult login = client().Login();
  const std::string token = login.header("x-auth-token");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(client().GetWithToken("/redfish/v1/Systems", token).status, 200);
  EXPECT_EQ(client().Get("/redfish/v1/Chassis", DefaultAccount()).status, 200);
  Basic wrong = DefaultAccount();
  wrong.password = "Wrong-" + wrong.password;
  EXPECT_EQ(client().Get("/redfish/v1/Chassis", wrong).status, 401);

  const auto ledger = emu_->requests();
  ASSERT_EQ(ledger.size(), 4u);
  EXPECT_EQ(ledger[0].method, "POST");
  EXPECT_EQ(ledger[0].status, 201);
  EXPECT_GT(ledger[0].request_body_bytes, 0u);
  EXPECT_EQ(ledger[1].path, "/redfish/v1/Systems");
  EXPECT_GT(ledger[1].response_body_bytes, 0u);
  EXPECT_LT(ledger[0].seq, ledger[1].seq);
  auto header = [](const LedgerEntry& e, const std::string& name) {
    for (const auto& [k, v] : e.request_headers)
      if (k == name) return v;
    return std::string("(absent)");
  };
  EXPECT_EQ(header(ledger[1], "X-Auth-Token"), "<redacted>");
  EXPECT_EQ(header(ledger[2], "Authorization"), "<redacted>");
  EXPECT_EQ(header(ledger[3], "Authorization"), "<redacted>");
  EXPECT_EQ(header(ledger[1], "Host"), "127.0.0.1:" + std::to_string(emu_->port()));
  EXPECT_EQ(header(ledger[1], "REMOTE_ADDR"), "(absent)");  // only headers the client sent

  std::string text;
  for (const auto& e : ledger) text += LedgerEntryToJson(e) + "\n";
  const std::string file = ReadFile(cfg.ledger_file);
  EXPECT_EQ(file, text);
  for (const std::string& secret : {DefaultAccount().password, wrong.password, token}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
  // Basic credentials are also hidden in their encoded form.
  EXPECT_EQ(text.find("Basic "), std::string::npos);

  emu_->clear_ledger();
  EXPECT_TRUE(emu_->requests().empty());
  EXPECT_EQ(emu_->connections(), 0u);
}

}  // namespace
}  // namespace calyra::bmc::test
