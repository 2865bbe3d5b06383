// The built-in BMC walked as a Redfish client walks it: every link from the
// service root resolves, in session and in Basic mode, and the manager, its
// host interface and the system's reset action look as a BMC's do.
#include <nlohmann/json.hpp>
#include <set>

#include "Actions.h"
#include "BmcTestSupport.h"

namespace calyra::bmc::test {
namespace {

using nlohmann::json;

// Drives a running emulator over HTTP and holds its answers against each other. CollectLinks
// gathers the string values of "@odata.id" from a parsed document, and the walk feeds them back
// into its work list until nothing new turns up, keeping the parsed documents by path for the
// later checks on cross links and collections. Get and Post hide whether a request carries a
// session token or Basic credentials, so in session mode the login has to come after StartWith and
// before the first Get. The action tests post resets and compare the HTTP answers with what the
// emulator recorded in actions() and requests(). PowerStateAfterReset is checked as a plain
// function, with no server.
void CollectLinks(const json& j, std::vector<std::string>* out) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      // An "@odata.id" that is not a string goes to the else branch, where a number or null adds
      // nothing.
      if (k == "@odata.id" && v.is_string()) out->push_back(v);
      else if (k != "Actions") CollectLinks(v, out);  // targets are POST-only
    }
  } else if (j.is_array()) {
    for (const json& v : j) CollectLinks(v, out);
  }
}

// One way to authenticate the same walk. The name ends up in the test's own name, so it must be
// unique and made of characters GoogleTest accepts there.
struct Mode {
  const char* name;
  bool session;
};

class WalkTest : public EmulatorTest, public ::testing::WithParamInterface<Mode> {
 protected:
  HttpResult Get(const std::string& path) {
    if (GetParam().session) return client().GetWithToken(path, token_);
    return client().Get(path, DefaultAccount());
  }
  HttpResult Post(const std::string& path, const std::string& body) {
    if (GetParam().session) return client().Request("POST", path, body, {"X-Auth-Token: " + token_});
    return client().Request("POST", path, body, {}, DefaultAccount());
  }
  // Taken from the login answer in session mode. It stays empty in Basic mode, where neither
  // helper reads it.
  std::string token_;
};

TEST_P(WalkTest, EveryLinkResolves) {
  StartWith({});
  if (GetParam().session) token_ = client().Login().header("x-auth-token");
  std::set<std::string> seen;
  std::vector<std::string> todo = {"/redfish/v1"};
  std::map<std::string, json> docs;
  // The vector serves as a stack, so the links of the newest document are followed first. The
  // order does not matter to the checks, which run once the list is empty.
  while (!todo.empty()) {
    std::string path = todo.back();
    todo.pop_back();
    // Without this, one resource linked as "/redfish/v1/" and "/redfish/v1" would be visited twice
    // and fail the "@odata.id" comparison below. The size check keeps a bare "/" from becoming an
    // empty path.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    // insert().second is false for a path met before. Resources link back to each other, as system
    // and chassis do, so the loop would not end without this.
    if (!seen.insert(path).second) continue;
    // The inventory file exists only once the firmware has uploaded one.
    if (path.find("/static_file") != std::string::npos) continue;
    HttpResult r = Get(path);
    // An assertion rather than an expectation, because the next line would throw on an error body
    // that is not JSON.
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
    json doc = json::parse(r.body);
    // A document must name itself by the path it was fetched from. That also makes a link found in
    // one document usable as a key into docs.
    EXPECT_EQ(doc["@odata.id"], path) << path;
    EXPECT_TRUE(doc.contains("@odata.type")) << path;
    CollectLinks(doc, &todo);
    docs[path] = doc;
  }
  for (const char* must : {"/redfish/v1/Managers/BMC", "/redfish/v1/Managers/BMC/HostInterfaces/1",
                           "/redfish/v1/Managers/BMC/EthernetInterfaces/usb0", "/redfish/v1/AccountService/Roles/Operator",
                           "/redfish/v1/AccountService/Accounts/1", "/redfish/v1/Systems/1/EthernetInterfaces/ToManager"})
    EXPECT_TRUE(docs.count(must)) << must;
  // Links both ways between the system, its chassis and the BMC.
  const json& system = docs["/redfish/v1/Systems/1"];
  // References into a std::map survive later insertions, so system, chassis and manager stay valid
  // across the docs[...] lookups that follow.
  const json& chassis = docs["/redfish/v1/Chassis/1"];
  const json& manager = docs["/redfish/v1/Managers/BMC"];
  EXPECT_EQ(system["Links"]["ManagedBy"][0]["@odata.id"], "/redfish/v1/Managers/BMC");
  EXPECT_EQ(chassis["Links"]["ManagedBy"][0]["@odata.id"], "/redfish/v1/Managers/BMC");
  EXPECT_EQ(chassis["Links"]["ComputerSystems"][0]["@odata.id"], "/redfish/v1/Systems/1");
  EXPECT_EQ(manager["Links"]["ManagerForServers"][0]["@odata.id"], "/redfish/v1/Systems/1");
  EXPECT_EQ(manager["Links"]["ManagerForChassis"][0]["@odata.id"], "/redfish/v1/Chassis/1");
  // The host interface joins the BMC's USB side to the host's.
  const json& hi = docs["/redfish/v1/Managers/BMC/HostInterfaces/1"];
  EXPECT_EQ(hi["HostInterfaceType"], "NetworkHostInterface");
  EXPECT_EQ(hi["ManagerEthernetInterface"]["@odata.id"], "/redfish/v1/Managers/BMC/EthernetInterfaces/usb0");
  // Goes through the link itself: the collection named by the host interface is looked up among
  // the walked documents, and its first member must be the host's end.
  EXPECT_EQ(docs[hi["HostEthernetInterfaces"]["@odata.id"]]["Members"][0]["@odata.id"],
            "/redfish/v1/Systems/1/EthernetInterfaces/ToManager");
  EXPECT_TRUE(hi["AuthenticationModes"].is_array());
  EXPECT_TRUE(hi["CredentialBootstrapping"].contains("Enabled"));
  // The two ends of the USB link must not share an address: the BMC's ends in 17, the host's in
  // 18.
  EXPECT_EQ(docs["/redfish/v1/Managers/BMC/EthernetInterfaces/usb0"]["IPv4Addresses"][0]["Address"], "169.254.0.17");
  EXPECT_EQ(docs["/redfish/v1/Systems/1/EthernetInterfaces/ToManager"]["IPv4Addresses"][0]["Address"], "169.254.0.18");
  const json& reset = system["Actions"]["#ComputerSystem.Reset"];
  EXPECT_EQ(reset["target"], "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset");
  EXPECT_FALSE(reset["ResetType@Redfish.AllowableValues"].empty());

  // Every collection takes a POST exactly when its Allow says so, in the
  // collection and through its Members; the others refuse it with their Allow.
  std::set<std::string> creatable;
  for (const auto& [path, doc] : docs) {
    // A document counts as a collection when its Members is an array; the rest are passed over.
    if (!doc.contains("Members") || !doc["Members"].is_array()) continue;
    SCOPED_TRACE(path);
    // docs keeps bodies without headers, so the collection is fetched once more for its Allow.
    const std::string allow = Get(path).header("allow");
    const bool takes_post = allow.find("POST") != std::string::npos;
    if (takes_post) creatable.insert(path);
    for (const std::string& target : {path, path + "/Members"}) {
      HttpResult r = Post(target, "{}");
      if (takes_post) {
        // An empty body is refused for what it lacks, not for its method.
        EXPECT_EQ(r.status, 400) << target << " " << r.body;
        // Both URLs of a creatable collection must reach the create code, so the refusals below
        // are for the other collections.
        continue;
      }
      if (target == path) {
        EXPECT_EQ(r.status, 405) << target;
        EXPECT_EQ(r.header("allow"), allow) << target;
      } else {
        EXPECT_EQ(r.status, 404) << target;  // nothing there to create through
      }
    }
    if (takes_post) {
      // Where creation is possible, the Members URL exists for POST alone: a GET is refused with
      // 405, not the 404 that a read-only collection gives for a POST there.
      HttpResult members = Get(path + "/Members");
      EXPECT_EQ(members.status, 405);
      EXPECT_EQ(members.header("allow"), "POST");
    }
  }
  // Comparing the whole set catches a collection that starts to take POST as well as one that
  // stops.
  EXPECT_EQ(creatable, (std::set<std::string>{"/redfish/v1/AccountService/Accounts", "/redfish/v1/SessionService/Sessions"}));
}

// The generator gives names such as Modes/WalkTest.EveryLinkResolves/Session, so a failure shows
// which mode broke.
INSTANTIATE_TEST_SUITE_P(Modes, WalkTest, ::testing::Values(Mode{"Session", true}, Mode{"Basic", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class ActionTest : public EmulatorTest {};

TEST_F(ActionTest, ResetIsCheckedAcceptedAndRecorded) {
  StartWith({});
  const std::string target = "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset";
  struct Case {
    const char* what;
    std::string method, path, body;
    long status;
    const char* message;  // the first message id, bare
  } cases[] = {
      {"restart", "POST", target, R"({"ResetType": "ForceRestart"})", 200, "Success"},
      {"not allowed", "POST", target, R"({"ResetType": "Explode"})", 400, "ActionParameterValueNotInList"},
      {"missing", "POST", target, "{}", 400, "ActionParameterMissing"},
      {"unknown parameter", "POST", target, R"({"ResetType": "On", "When": "now"})", 400, "ActionParameterUnknown"},
      {"not JSON", "POST", target, "ResetType=On", 400, "MalformedJSON"},
      {"GET a target", "GET", target, "", 405, "OperationNotAllowed"},
      {"manager restart", "POST", "/redfish/v1/Managers/BMC/Actions/Manager.Reset", R"({"ResetType": "GracefulRestart"})", 200, "Success"},
      {"undeclared action", "POST", "/redfish/v1/Chassis/1/Actions/Chassis.Reset", R"({"ResetType": "On"})", 404, "ResourceMissingAtURI"},
  };
  for (const Case& c : cases) {
    HttpResult r = client().Request(c.method, c.path, c.body, {"Content-Type: application/json"}, DefaultAccount());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    json body = json::parse(r.body, nullptr, false);
    // Messages sit at the top level of a success body and under "error" in a refusal, so the
    // status expected by the row decides where to look.
    const json& info = c.status < 300 ? body["@Message.ExtendedInfo"] : body["error"]["@Message.ExtendedInfo"];
    ASSERT_TRUE(info.is_array() && !info.empty()) << c.what << ": " << r.body;
    // For the "Explode" row this asks for "Base.1.16.ActionParameterValueNotInList"; a change of
    // registry version fails every row.
    EXPECT_EQ(info[0]["MessageId"], std::string("Base.1.16.") + c.message) << c.what;
    if (c.method == "GET") {
      EXPECT_EQ(r.header("allow"), "POST") << c.what;
    }
  }
  auto calls = emu_->actions();
  // Of the eight rows two expect 200, the system restart and the manager restart. The refused ones
  // must leave no record, and the order must be that of the requests.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].action, "#ComputerSystem.Reset");
  EXPECT_EQ(calls[0].target, target);
  EXPECT_EQ(calls[0].reset_type, "ForceRestart");
  EXPECT_EQ(calls[1].action, "#Manager.Reset");
  int posted = 0;
  for (const LedgerEntry& e : emu_->requests()) posted += e.method == "POST" && e.path == target;
  // The request ledger, unlike actions(), also holds refused requests. Five rows POST to this
  // target: restart, not allowed, missing, unknown parameter and not JSON. The GET row has the
  // same path but another method.
  EXPECT_EQ(posted, 5);
}

// A reset moves the system's PowerState as a BMC's does, and with it the
// system's ETag; each reset is still recorded.
TEST_F(ActionTest, ResetMovesThePowerState) {
  StartWith({});
  constexpr const char* kSystemPath = "/redfish/v1/Systems/1";
  const std::string target = std::string(kSystemPath) + "/Actions/ComputerSystem.Reset";
  struct Step {
    const char* reset_type;
    const char* power_state;  // afterwards
  } steps[] = {
      {"ForceOff", "Off"},        {"Nmi", "Off"},        {"On", "On"},
      {"GracefulShutdown", "Off"}, {"ForceRestart", "On"}, {"GracefulRestart", "On"},
      {"ForceOff", "Off"},        {"PowerCycle", "On"},  {"Explode", "On"},  // refused: no change
  };
  HttpResult before = client().Get(kSystemPath, DefaultAccount());
  ASSERT_EQ(json::parse(before.body)["PowerState"], "On");
  std::string state = "On", etag = before.header("etag");
  size_t accepted = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.reset_type);
    const json body = {{"ResetType", s.reset_type}};
    HttpResult r = client().Request("POST", target, body.dump(), {}, DefaultAccount());
    accepted += r.status == 200;
    HttpResult now = client().Get(kSystemPath, DefaultAccount());
    EXPECT_EQ(json::parse(now.body)["PowerState"], s.power_state);
    // The tag must change exactly when the state does. ForceOff from On changes both; the Nmi
    // after it is accepted but changes neither.
    EXPECT_EQ(now.header("etag") != etag, state != s.power_state) << now.header("etag");
    EXPECT_EQ(client().Request("HEAD", kSystemPath, "", {}, DefaultAccount()).header("etag"), now.header("etag"));
    state = s.power_state;
    etag = now.header("etag");
  }
  // Nine steps, eight accepted: "Explode" is the one refused, so the last record must be
  // PowerCycle.
  EXPECT_EQ(accepted, std::size(steps) - 1);
  EXPECT_EQ(emu_->actions().size(), accepted);
  EXPECT_EQ(emu_->actions().back().reset_type, "PowerCycle");
  // A client holding the tag from before the reset cannot change the system blind.
  EXPECT_EQ(client().Request("PATCH", kSystemPath, R"({"AssetTag": "x"})", {"If-Match: " + before.header("etag")},
                             DefaultAccount()).status, 412);
}

// PushPowerButton and Nmi are tried from both states because their result depends on the start:
// the button gives the opposite, Nmi gives back what it was given.
TEST(PowerStateTest, PushPowerButtonTogglesAndNmiLeavesIt) {
  struct Row {
    const char* type;
    const char* from;
    const char* to;
  } rows[] = {{"PushPowerButton", "On", "Off"}, {"PushPowerButton", "Off", "On"}, {"Nmi", "On", "On"},
              {"Nmi", "Off", "Off"},           {"ForceOn", "Off", "On"},        {"Suspend", "Off", "Off"}};
  for (const Row& r : rows) EXPECT_EQ(PowerStateAfterReset(r.type, r.from), r.to) << r.type << " from " << r.from;
}

TEST_F(ActionTest, DeclaredActionsOfAServedMockupWork) {
  TempDir mockup;
  // This root links to sessions but names no account service, which the last check relies on.
  WriteFile(mockup.path() / "index.json", R"({"@odata.id": "/redfish/v1", "Links": {"Sessions": {"@odata.id": "/redfish/v1/SessionService/Sessions"}}})");
  WriteFile(mockup.path() / "Chassis" / "A" / "index.json",
            R"({"@odata.id": "/redfish/v1/Chassis/A", "Actions": {"#Chassis.Reset": {"target": "/redfish/v1/Chassis/A/Actions/Chassis.Reset",
                "ResetType@Redfish.AllowableValues": ["On", "ForceOff"]}}})");
  Config cfg;
  cfg.mockup_dir = mockup.path();
  StartWith(cfg);
  // The built-in tree answers 404 to a Chassis.Reset it does not declare. Here the same action is
  // accepted because the mockup's chassis declares it and lists ForceOff.
  EXPECT_EQ(client().Request("POST", "/redfish/v1/Chassis/A/Actions/Chassis.Reset", R"({"ResetType": "ForceOff"})", {}, DefaultAccount()).status, 200);
  ASSERT_EQ(emu_->actions().size(), 1u);
  EXPECT_EQ(emu_->actions()[0].reset_type, "ForceOff");
  // No account service in this mockup: none is made up.
  EXPECT_EQ(client().Get("/redfish/v1/AccountService", DefaultAccount()).status, 404);
}

}  // namespace
}  // namespace calyra::bmc::test
