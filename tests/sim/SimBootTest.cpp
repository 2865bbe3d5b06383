// Whole boots through the calyra-sim program: each scenario's verdict and
// exit status, the BMC ledger (no session left open), the reports' shape,
// and that the password shows up nowhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "BmcEmulator.h"
#include "SimRunner.h"

namespace calyra::sim::test {
namespace {

using nlohmann::json;

struct ScenarioCase {
  const char *scenario;
  const char *verdictPart;  // in the one-line verdict
  int resets;
  bool bound;
  const char *stderrPart = "";
};

class ScenarioBoot : public ::testing::TestWithParam<ScenarioCase> {};

// Every scenario ends in its documented verdict with exit 0 (it did what
// the scenario expects), and leaves no session open on the BMC.
TEST_P(ScenarioBoot, GivesItsDocumentedVerdict) {
  const ScenarioCase &c = GetParam();
  TempDir dir;
  std::vector<std::string> args = {"boot", "--no-color", "--json", (dir / "report.json").string()};
  if (*c.scenario) args.insert(args.end(), {"--scenario", c.scenario});
  RunResult r = RunSim(args);
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.exitCode, 0);
  std::string verdict = LastLine(r.out);
  EXPECT_EQ(verdict.rfind("Verdict: boot succeeded", 0), 0u) << verdict;
  EXPECT_NE(verdict.find(c.verdictPart), std::string::npos) << verdict;

  json report = ReadJson(dir / "report.json");
  EXPECT_TRUE(report["verdict"]["ok"].get<bool>());
  EXPECT_EQ(report["verdict"]["line"].get<std::string>(), verdict.substr(std::string("Verdict: ").size()));
  EXPECT_EQ(report["resets"].get<int>(), c.resets);
  EXPECT_EQ(report["sessions"]["open"].get<int>(), 0);
  EXPECT_EQ(report["boots"].back()["bound"].get<bool>(), c.bound);
  if (c.bound) {
    EXPECT_GE(report["sessions"]["opened"].get<int>(), 1);
  }
  EXPECT_NE(r.err.find(c.stderrPart), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ScenarioBoot,
    ::testing::Values(ScenarioCase{"", "inventory uploaded", 0, true},
                      ScenarioCase{"untrusted-cert", "after 1 warm reset", 1, true},
                      ScenarioCase{"session-expiry", "session closed", 0, true},
                      ScenarioCase{"bmc-down", "did not bind", 0, false},
                      ScenarioCase{"slow-bmc", "inventory uploaded", 0, true, "waiting for the BMC: GET /redfish/v1/"},
                      ScenarioCase{"mfg-mode", "declined to load", 0, false},
                      ScenarioCase{"disabled", "disabled in Setup", 0, false}),
    [](const auto &info) {
      std::string n = *info.param.scenario ? info.param.scenario : "default";
      for (char &ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

TEST(SimBoot, DefaultBootUploadsAndReportsWhatTheFirmwareLearned) {
  TempDir dir;
  RunResult r = RunSim({"boot", "--no-color", "--json", (dir / "r.json").string()});
  SCOPED_TRACE(r.out + r.err);
  ASSERT_EQ(r.exitCode, 0);
  json j = ReadJson(dir / "r.json");
  const json &learned = j["learned"];
  for (const char *field : {"ServiceUuid", "RedfishVersion", "SessionsUri", "InventoryDataUri", "SystemUri",
                            "SystemLinks", "ChassisUri", "ChassisLinks"}) {
    EXPECT_TRUE(learned.contains(field)) << field;
  }
  EXPECT_EQ(learned["SessionsUri"], "/redfish/v1/SessionService/Sessions");
  EXPECT_EQ(learned["InventoryDataUri"], "/redfish/v1/Oem/Orvik/InventoryData");
  EXPECT_FALSE(learned["RedfishVersion"].get<std::string>().empty());
  // The record the OS would read points at the service the firmware used.
  const json &smbios = j["smbios"];
  ASSERT_TRUE(smbios.is_object());
  EXPECT_EQ(smbios["DeviceType"], "USB");
  EXPECT_EQ(smbios["ServiceIpAddress"], "169.254.0.17");
  EXPECT_EQ(smbios["ServicePort"], 443);
  EXPECT_EQ(smbios["ServiceUuid"], learned["ServiceUuid"]);
  // One connection carries the whole boot.
  EXPECT_EQ(j["tlsHandshakes"].get<int>(), 1);
  EXPECT_EQ(j["requests"].get<size_t>(), j["exchanges"].size());
  EXPECT_GT(j["upload"]["bytes"].get<int>(), 0);
  EXPECT_TRUE(j["upload"]["bootComplete"].get<bool>());
  // The terminal report shows each exchange with its status and time.
  EXPECT_NE(r.out.find("GET /redfish/v1/ → 200"), std::string::npos);
  EXPECT_NE(r.out.find("SMBIOS Type 42 record"), std::string::npos);
}

TEST(SimBoot, PasswordAppearsInNoOutputReportHarOrTrace) {
  TempDir dir;
  const std::string password = "Zq7-unlikely-Pw-91x";
  WriteFile(dir / "pw", password + "\n");
  RunResult r = RunSim({"boot", "--no-color", "--trace-level", "all", "--user", "simtester", "--password-file",
                        (dir / "pw").string(), "--json", (dir / "r.json").string(), "--har", (dir / "r.har").string(),
                        "--junit", (dir / "r.xml").string()});
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.exitCode, 0);
  for (const std::string &text :
       {r.out, r.err, ReadFile(dir / "r.json"), ReadFile(dir / "r.har"), ReadFile(dir / "r.xml")}) {
    EXPECT_EQ(text.find(password), std::string::npos);
    // Basic authorization would carry it base64-encoded with the user.
    EXPECT_EQ(text.find("c2ltdGVzdGVyOl"), std::string::npos);
  }
  // The account reached the firmware: it opened a session with it.
  json j = ReadJson(dir / "r.json");
  EXPECT_GE(j["sessions"]["opened"].get<int>(), 1);
  EXPECT_EQ(j["sessions"]["open"].get<int>(), 0);
}

TEST(SimBoot, BasicAuthenticationOpensNoSessionAndRedactsTheHeader) {
  TempDir dir;
  RunResult r = RunSim({"boot", "--no-color", "--auth", "basic", "--har", (dir / "r.har").string(), "--json",
                        (dir / "r.json").string()});
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.exitCode, 0);
  json j = ReadJson(dir / "r.json");
  EXPECT_EQ(j["sessions"]["opened"].get<int>(), 0);
  bool sawAuthorization = false;
  const json har = ReadJson(dir / "r.har");
  for (const json &e : har["log"]["entries"]) {
    for (const json &h : e["request"]["headers"]) {
      if (h["name"] == "Authorization") {
        sawAuthorization = true;
        EXPECT_EQ(h["value"], "<redacted>");
      }
    }
  }
  EXPECT_TRUE(sawAuthorization);
}

// The fields HAR 1.2 requires, at every level.
TEST(SimBoot, HarFileIsHar12) {
  TempDir dir;
  RunResult r = RunSim({"boot", "--no-color", "--quiet", "--har", (dir / "boot.har").string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  json har = ReadJson(dir / "boot.har");
  const json &log = har.at("log");
  EXPECT_EQ(log.at("version"), "1.2");
  EXPECT_TRUE(log.at("creator").at("name").is_string());
  EXPECT_TRUE(log.at("creator").at("version").is_string());
  ASSERT_TRUE(log.at("entries").is_array());
  ASSERT_FALSE(log.at("entries").empty());
  for (const json &e : log.at("entries")) {
    EXPECT_TRUE(e.at("startedDateTime").is_string());
    EXPECT_NE(e.at("startedDateTime").get<std::string>().find('T'), std::string::npos);
    EXPECT_TRUE(e.at("time").is_number());
    const json &req = e.at("request");
    for (const char *k : {"method", "url", "httpVersion"}) EXPECT_TRUE(req.at(k).is_string()) << k;
    for (const char *k : {"cookies", "headers", "queryString"}) EXPECT_TRUE(req.at(k).is_array()) << k;
    EXPECT_TRUE(req.at("headersSize").is_number());
    EXPECT_TRUE(req.at("bodySize").is_number());
    if (req.contains("postData")) {
      EXPECT_TRUE(req["postData"].at("mimeType").is_string());
    }
    const json &res = e.at("response");
    EXPECT_TRUE(res.at("status").is_number());
    for (const char *k : {"statusText", "httpVersion", "redirectURL"}) EXPECT_TRUE(res.at(k).is_string()) << k;
    for (const char *k : {"cookies", "headers"}) EXPECT_TRUE(res.at(k).is_array()) << k;
    EXPECT_TRUE(res.at("content").at("size").is_number());
    EXPECT_TRUE(res.at("content").at("mimeType").is_string());
    EXPECT_TRUE(res.at("headersSize").is_number());
    EXPECT_TRUE(res.at("bodySize").is_number());
    EXPECT_TRUE(e.at("cache").is_object());
    for (const char *k : {"send", "wait", "receive"}) EXPECT_TRUE(e.at("timings").at(k).is_number()) << k;
  }
}

// A DMTF-style mockup without the InventoryData resource: the upload is
// skipped, and the boot still succeeds.
TEST(SimBoot, MockupWithoutInventoryDataSkipsTheUpload) {
  TempDir dir;
  const auto v1 = dir / "mockup" / "redfish" / "v1";
  WriteFile(v1 / "index.json", R"({"@odata.id": "/redfish/v1", "Id": "RootService", "RedfishVersion": "1.6.0",
    "UUID": "92384634-2938-2342-8820-489239905423",
    "Systems": {"@odata.id": "/redfish/v1/Systems"}, "Chassis": {"@odata.id": "/redfish/v1/Chassis"},
    "SessionService": {"@odata.id": "/redfish/v1/SessionService"},
    "Links": {"Sessions": {"@odata.id": "/redfish/v1/SessionService/Sessions"}}})");
  WriteFile(v1 / "Systems" / "index.json",
            R"({"@odata.id": "/redfish/v1/Systems", "Members": [{"@odata.id": "/redfish/v1/Systems/437XR1138R2"}],
    "Members@odata.count": 1})");
  WriteFile(v1 / "Systems" / "437XR1138R2" / "index.json",
            R"({"@odata.id": "/redfish/v1/Systems/437XR1138R2", "Id": "437XR1138R2",
    "Bios": {"@odata.id": "/redfish/v1/Systems/437XR1138R2/Bios"}})");
  WriteFile(v1 / "Chassis" / "index.json",
            R"({"@odata.id": "/redfish/v1/Chassis", "Members": [{"@odata.id": "/redfish/v1/Chassis/1U"}],
    "Members@odata.count": 1})");
  WriteFile(v1 / "Chassis" / "1U" / "index.json", R"({"@odata.id": "/redfish/v1/Chassis/1U", "Id": "1U"})");
  WriteFile(v1 / "SessionService" / "index.json",
            R"({"@odata.id": "/redfish/v1/SessionService", "Sessions": {"@odata.id": "/redfish/v1/SessionService/Sessions"}})");
  WriteFile(v1 / "SessionService" / "Sessions" / "index.json",
            R"({"@odata.id": "/redfish/v1/SessionService/Sessions", "Members": [], "Members@odata.count": 0})");

  RunResult r = RunSim({"boot", "--no-color", "--mockup", (dir / "mockup").string(), "--json", (dir / "r.json").string()});
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(LastLine(r.out).find("upload skipped: the BMC has no InventoryData resource"), std::string::npos);
  json j = ReadJson(dir / "r.json");
  EXPECT_EQ(j["learned"]["SystemUri"], "/redfish/v1/Systems/437XR1138R2");
  EXPECT_EQ(j["learned"]["ServiceUuid"], "92384634-2938-2342-8820-489239905423");
  EXPECT_EQ(j["sessions"]["open"].get<int>(), 0);
  EXPECT_TRUE(j["upload"]["bytes"].is_null());
}

// --bmc with --ca: the firmware's composed address leads to the named BMC
// (here an emulator the test runs itself, standing in for a real one).
TEST(SimBoot, RealBmcOptionBootsAgainstTheNamedEndpoint) {
  TempDir dir;
  calyra::bmc::Config cfg;
  cfg.state_dir = dir / "bmc";
  calyra::bmc::Emulator bmc(cfg);
  std::string error;
  ASSERT_TRUE(bmc.start(&error)) << error;
  RunResult r = RunSim({"boot", "--no-color", "--bmc", "127.0.0.1:" + std::to_string(bmc.port()), "--ca",
                        bmc.ca_pem().string(), "--json", (dir / "r.json").string()});
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.exitCode, 0);
  json j = ReadJson(dir / "r.json");
  // A real BMC's ledger is out of reach: the counts come from the exchanges,
  // and here the BMC's own ledger agrees.
  EXPECT_EQ(j["sessions"]["source"], "counted from exchanges");
  EXPECT_EQ(j["sessions"]["opened"].get<int>(), bmc.sessions_opened());
  EXPECT_EQ(bmc.sessions_open(), 0);
  EXPECT_TRUE(bmc.stored_upload().has_value());
  bmc.stop();
}

TEST(SimBoot, BmcCommandServesRedfishUntilStopped) {
  TempDir dir;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::string program = CALYRA_SIM_PROGRAM, state = (dir / "bmc").string();
    ::execl(program.c_str(), program.c_str(), "bmc", "--port", "0", "--state", state.c_str(), (char *)nullptr);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string banner;
  char ch;
  while (banner.find("Ctrl-C") == std::string::npos && ::read(pipeFds[0], &ch, 1) == 1) banner.push_back(ch);
  size_t at = banner.find("https://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << banner;
  int port = std::atoi(banner.c_str() + at + 18);
  std::string cmd = "curl -sf --cacert " + (dir / "bmc" / "ca.pem").string() + " https://127.0.0.1:" +
                    std::to_string(port) + "/redfish/v1/ > " + (dir / "root.json").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << banner;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipeFds[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(ReadJson(dir / "root.json").contains("RedfishVersion"));
}

TEST(SimBoot, SmbiosDumpIsReadByDmidecode) {
  if (!std::filesystem::exists(CALYRA_DMIDECODE)) GTEST_SKIP() << "dmidecode is not installed";
  TempDir dir;
  RunResult r = RunSim({"boot", "--quiet", "--smbios-dump", (dir / "smbios.bin").string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::string cmd = std::string(CALYRA_DMIDECODE) + " --from-dump " + (dir / "smbios.bin").string() + " -t 42 > " +
                    (dir / "dmi.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string text = ReadFile(dir / "dmi.txt");
  EXPECT_NE(text.find("Management Controller Host Interface"), std::string::npos) << text;
  EXPECT_NE(text.find("169.254.0.17"), std::string::npos) << text;
}

TEST(SimBoot, UnmetExpectationExitsNonZeroWithOneLineReason) {
  TempDir dir;
  json profile = json::parse(ReadFile(std::filesystem::path(CALYRA_SIM_PROFILE_DIR) / "default.json"));
  profile["expect"]["resets"] = 1;
  WriteFile(dir / "p.json", profile.dump());
  RunResult r = RunSim({"boot", "--no-color", "--profile", (dir / "p.json").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(LastLine(r.out), "Verdict: boot failed: the firmware asked for 0 reset(s), the profile expects 1");
}

TEST(SimBoot, UsageErrorsExitTwo) {
  TempDir dir;
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"boot", "--password", "secret"},  // there is no such option, by design
           {"boot", "--scenario", "no-such-scenario"},
           {"boot", "--setup", "RFNoSuchField=1"},
           {"boot", "--user", "someone"},  // a user without a password file
           {"boot", "--ca", "/etc/hostname"},  // --ca belongs to --bmc
       }) {
    RunResult r = RunSim(args);
    EXPECT_EQ(r.exitCode, 2) << args[1] << ": " << r.out << r.err;
  }
}

}  // namespace
}  // namespace calyra::sim::test
