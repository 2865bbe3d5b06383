/*
 * Follows sessions through login, use and end, checking the HTTP answers against the emulator's
 * own counters. A login yields a token, sent with later requests, and a location, which names the
 * session for reading or deletion. Sessions end by deletion, by idling or by a configured request
 * count, and closed and expired ones are counted apart. Further tests cover refused logins, the
 * session limit and who may see whose session.
 */
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "BmcTestSupport.h"

namespace calyra::bmc::test {
namespace {

constexpr const char* kSessions = "/redfish/v1/SessionService/Sessions";

class SessionTest : public EmulatorTest {};

TEST_F(SessionTest, CreateUseDeleteThenTokenIsDead) {
  StartWith({});
  HttpResult login = client().Login();
  const std::string token = login.header("x-auth-token");
  const std::string location = login.header("location");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  // The location is a path without scheme or host unless the fault tested at the end of the file
  // is switched on.
  ASSERT_EQ(location.rfind(std::string(kSessions) + "/", 0), 0u) << location;
  // The answer describes the session but must not echo the password that was sent.
  EXPECT_EQ(login.body.find(DefaultAccount().password), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(login.body)["@odata.id"], location);

  HttpResult got = client().GetWithToken(location, token);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(nlohmann::json::parse(got.body)["UserName"], DefaultAccount().user);
  EXPECT_EQ(client().GetWithToken("/redfish/v1/Systems/1", token).status, 200);
  auto members = nlohmann::json::parse(client().GetWithToken(kSessions, token).body)["Members"];
  // Just the session from the login above, so the requests made since have opened no others.
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["@odata.id"], location);

  EXPECT_EQ(client().Request("DELETE", location, "", {"X-Auth-Token: " + token}).status, 204);
  // The session is gone, so the token it was issued with no longer counts as a credential.
  EXPECT_EQ(client().GetWithToken("/redfish/v1/Systems/1", token).status, 401);
  EXPECT_EQ(emu_->sessions_opened(), 1);
  EXPECT_EQ(emu_->sessions_closed(), 1);
  EXPECT_EQ(emu_->sessions_open(), 0);
  // Uses the account here, because the dead token would give 401 and hide whether the resource
  // still exists.
  EXPECT_EQ(client().Request("DELETE", location, "", {}, DefaultAccount()).status, 404);
}

TEST_F(SessionTest, RefusedLogins) {
  StartWith({});
  // Bad credentials give 401, the same for a wrong password as for an unknown user. A body that is
  // not a usable login gives 400.
  struct Case {
    const char* what;
    std::string body;
    long status;
  } cases[] = {
      {"wrong password", nlohmann::json{{"UserName", DefaultAccount().user}, {"Password", "nope"}}.dump(), 401},
      {"unknown user", nlohmann::json{{"UserName", "nobody"}, {"Password", DefaultAccount().password}}.dump(), 401},
      {"not JSON", "UserName=x&Password=y", 400},
      {"password missing", nlohmann::json{{"UserName", DefaultAccount().user}}.dump(), 400},
      {"user not a string", nlohmann::json{{"UserName", 7}, {"Password", "x"}}.dump(), 400},
  };
  for (const Case& c : cases) {
    HttpResult r = client().Request("POST", kSessions, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("x-auth-token"), "") << c.what;
  }
  EXPECT_EQ(emu_->sessions_opened(), 0);
}

TEST_F(SessionTest, OneSessionOverTheConfiguredLimitIsRefused) {
  Config cfg;
  cfg.max_sessions = 4;
  StartWith(cfg);
  // Keeps the login answers, as the first one's location and token are needed to free a slot.
  std::vector<HttpResult> open;
  for (int i = 0; i < 4; ++i) open.push_back(client().Login());
  nlohmann::json body = {{"UserName", DefaultAccount().user}, {"Password", DefaultAccount().password}};
  HttpResult refused = client().Request("POST", kSessions, body.dump());
  EXPECT_EQ(refused.status, 503);
  // The full id is compared, registry prefix and version included.
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"]["@Message.ExtendedInfo"][0]["MessageId"],
            "Base.1.16.SessionLimitExceeded");
  EXPECT_FALSE(refused.header("retry-after").empty());
  EXPECT_EQ(refused.header("x-auth-token"), "");
  // The session deletes itself with its own token. That brings four down to three, so the next
  // login fits and the count returns to four.
  EXPECT_EQ(client().Request("DELETE", open[0].header("location"), "", {"X-Auth-Token: " + open[0].header("x-auth-token")}).status, 204);
  EXPECT_EQ(client().Request("POST", kSessions, body.dump()).status, 201);
  EXPECT_EQ(emu_->sessions_open(), 4);
}

TEST_F(SessionTest, IdleSessionExpires) {
  Config cfg;
  cfg.session_idle_timeout_s = 1;
  StartWith(cfg);
  const std::string token = client().Login().header("x-auth-token");
  EXPECT_EQ(client().GetWithToken("/redfish/v1/Systems", token).status, 200);
  // 300 ms over the limit of one second. The request just before restarted the idle time, so the
  // wait is measured from there.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(client().GetWithToken("/redfish/v1/Systems", token).status, 401);
  // Expiry has its own counter; the closed count stays at 0 because nobody deleted the session.
  EXPECT_EQ(emu_->sessions_expired(), 1);
  EXPECT_EQ(emu_->sessions_closed(), 0);
  EXPECT_EQ(emu_->sessions_open(), 0);
}

TEST_F(SessionTest, SessionDiesAfterNRequestsUnderFault) {
  Config cfg;
  cfg.faults.expire_sessions_after_requests = 3;
  StartWith(cfg);
  const std::string token = client().Login().header("x-auth-token");
  // The login does not count towards the limit: three requests pass and the fourth is refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client().GetWithToken("/redfish/v1/Systems", token).status, 200) << i;
  EXPECT_EQ(client().GetWithToken("/redfish/v1/Systems", token).status, 401);
  EXPECT_EQ(emu_->sessions_expired(), 1);
  // A new session starts its own count.
  const std::string again = client().Login().header("x-auth-token");
  EXPECT_EQ(client().GetWithToken("/redfish/v1/Systems", again).status, 200);
}

// A session is a resource with an entity tag and nothing writable; only its
// owner or a manager sees it.
TEST_F(SessionTest, SessionIsAReadOnlyResourceOfItsOwner) {
  const Basic reader{"reader1", "Reader#Pw1"};
  Config cfg;
  // The first account names no role and acts as the manager in the checks below; the second is
  // given the read-only one.
  cfg.accounts = {{DefaultAccount().user, DefaultAccount().password}, {reader.user, reader.password, "ReadOnly"}};
  StartWith(cfg);
  HttpResult login = client().Login();
  const std::string location = login.header("location");
  const std::string token = login.header("x-auth-token");
  HttpResult got = client().GetWithToken(location, token);
  ASSERT_EQ(got.status, 200);
  const std::string etag = got.header("etag");
  ASSERT_FALSE(etag.empty());
  // PATCH is listed although no property can be written, so an attempt gets 400 with a reason
  // instead of 405.
  EXPECT_EQ(got.header("allow"), "GET, HEAD, PATCH, DELETE");
  EXPECT_EQ(client().Request("HEAD", location, "", {"X-Auth-Token: " + token}).header("etag"), etag);

  // The precondition is checked before the body: the row with weak tags sends "{}" and gets
  // PreconditionFailed, while the same body without If-Match gets EmptyJSON. A matching tag or *
  // just lets the request go on to the check of its properties.
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::string body;
    long status;
    const char* message;  // first message id, bare
  } cases[] = {
      {"stale If-Match", {"If-Match: \"0000000000000000\""}, R"({"UserName": "x"})", 412, "PreconditionFailed"},
      {"stale among weak tags", {"If-Match: W/\"1\", W/\"2\""}, "{}", 412, "PreconditionFailed"},
      {"current If-Match", {"If-Match: " + etag}, R"({"UserName": "x"})", 400, "PropertyNotWritable"},
      {"If-Match any", {"If-Match: *"}, R"({"SessionType": "OEM"})", 400, "PropertyNotWritable"},
      {"no If-Match", {}, R"({"Id": "1"})", 400, "PropertyNotWritable"},
      {"unknown property", {}, R"({"Colour": 1})", 400, "PropertyUnknown"},
      {"empty", {}, "{}", 400, "EmptyJSON"},
      {"not JSON", {}, "{\"UserName\": ", 400, "MalformedJSON"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers = c.headers;
    headers.push_back("X-Auth-Token: " + token);
    HttpResult r = client().Request("PATCH", location, c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // auto makes a copy, which is needed because the parsed document is a temporary that dies at
    // the end of the line.
    auto info = nlohmann::json::parse(r.body, nullptr, false)["error"]["@Message.ExtendedInfo"];
    ASSERT_TRUE(info.is_array() && !info.empty()) << c.what << ": " << r.body;
    EXPECT_EQ(info[0]["MessageId"], std::string("Base.1.16.") + c.message) << c.what;
  }
  HttpResult after = client().GetWithToken(location, token);
  // The same tag as before the table, so neither the refused changes nor the use of the session
  // altered the resource.
  EXPECT_EQ(after.header("etag"), etag);
  EXPECT_EQ(nlohmann::json::parse(after.body)["UserName"], DefaultAccount().user);

  // Another account's session: hidden from a reader, in the collection too,
  // visible to a manager.
  HttpResult theirs = client().Login(reader);
  const std::string reader_token = theirs.header("x-auth-token");
  EXPECT_EQ(client().GetWithToken(location, reader_token).status, 403);
  EXPECT_EQ(client().Request("PATCH", location, R"({"Id": "1"})", {"X-Auth-Token: " + reader_token}).status, 403);
  // The same account without a token: access depends on who is asking and not on how they signed
  // in.
  EXPECT_EQ(client().Get(location, reader).status, 403);
  auto seen = nlohmann::json::parse(client().GetWithToken(kSessions, reader_token).body)["Members"];
  // A reader's view of the collection leaves out the manager's session, rather than listing a link
  // that would answer 403.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["@odata.id"], theirs.header("location"));
  EXPECT_EQ(client().GetWithToken(theirs.header("location"), token).status, 200);
  // The manager sees both sessions, its own and the reader's. The request made with Basic
  // credentials has added none.
  EXPECT_EQ(nlohmann::json::parse(client().GetWithToken(kSessions, token).body)["Members"].size(), 2u);
}

TEST_F(SessionTest, AbsoluteLocationUnderFault) {
  Config cfg;
  cfg.faults.absolute_session_location = true;
  StartWith(cfg);
  HttpResult login = client().Login();
  // Includes the port in use, so the expected value can be built only after the emulator has
  // started.
  const std::string prefix = "https://127.0.0.1:" + std::to_string(emu_->port()) + kSessions + "/";
  EXPECT_EQ(login.header("location").rfind(prefix, 0), 0u) << login.header("location");
}

}  // namespace
}  // namespace calyra::bmc::test
