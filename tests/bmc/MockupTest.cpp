/*
 * Runs the emulator on mockup folders written by the tests and on its built-in mockup. The layout
 * test serves one small resource tree from two folder shapes and expects the same answers from
 * both, including 404 for what the folder lacks. A broken folder must stop the emulator from
 * starting, and the built-in mockup is checked by following its own links.
 */
#include <nlohmann/json.hpp>

#include "BmcTestSupport.h"

namespace calyra::bmc::test {
namespace {

struct Layout {
  const char* name;
  const char* prefix;  // where /redfish/v1 lives inside the mockup folder
};

class MockupLayoutTest : public EmulatorTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(MockupLayoutTest, ServesFolder) {
  TempDir mockup;
  // An empty prefix leaves root at the mockup folder itself, so the Short form has index.json at
  // the top and the Long form has it under redfish/v1.
  const auto root = mockup.path() / GetParam().prefix;
  WriteFile(root / "index.json", R"({"@odata.id": "/redfish/v1", "Id": "TinyRoot", "Links": {"Sessions": {"@odata.id": "/redfish/v1/SessionService/Sessions"}}})");
  WriteFile(root / "Systems" / "index.json", R"({"@odata.id": "/redfish/v1/Systems", "Members": [{"@odata.id": "/redfish/v1/Systems/a"}]})");
  WriteFile(root / "Systems" / "a" / "index.json", R"({"@odata.id": "/redfish/v1/Systems/a", "Id": "a"})");
  Config cfg;
  cfg.mockup_dir = mockup.path();
  StartWith(cfg);

  // Sent without credentials, as the service root is open; the resources below it are asked for
  // with the default account.
  EXPECT_EQ(nlohmann::json::parse(client().Get("/redfish/v1/").body)["Id"], "TinyRoot");
  for (const char* path : {"/redfish/v1/Systems/a", "/redfish/v1/Systems/a/"}) {
    HttpResult r = client().Get(path, DefaultAccount());
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(nlohmann::json::parse(r.body)["Id"], "a") << path;
  }
  // The inventory resource belongs to the built-in mockup only.
  EXPECT_EQ(client().Get("/redfish/v1/Oem/Orvik/InventoryData", DefaultAccount()).status, 404);
  EXPECT_EQ(client().Get("/redfish/v1/Chassis", DefaultAccount()).status, 404);
  // The folder holds no session resources, yet login works: the emulator supplies those itself.
  EXPECT_EQ(client().Login().status, 201);
}

// The layout name becomes the suffix of the test name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Forms, MockupLayoutTest,
                         ::testing::Values(Layout{"Long", "redfish/v1"}, Layout{"Short", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds the emulator by hand because start() has to fail here, and reads the reason from the
// error string. The document breaks off after the colon, so it cannot parse.
TEST(MockupLoadTest, BrokenMockupIsAStartError) {
  TempDir dir, state;
  WriteFile(dir.path() / "index.json", "{\"@odata.id\": ");
  Config cfg;
  cfg.state_dir = state.path();
  cfg.mockup_dir = dir.path();
  Emulator emu(cfg);
  std::string error;
  EXPECT_FALSE(emu.start(&error));
  EXPECT_NE(error.find("JSON"), std::string::npos) << error;
}

class BuiltInMockupTest : public EmulatorTest {};

TEST_F(BuiltInMockupTest, LinksResolve) {
  StartWith({});
  auto system = nlohmann::json::parse(client().Get("/redfish/v1/Systems/1", DefaultAccount()).body);
  for (const char* member : {"Bios", "Memory", "Processors", "EthernetInterfaces"}) {
    // Must come before the lookup: operator[] on a missing key would insert a null, and turning
    // that into a string throws.
    ASSERT_TRUE(system.contains(member)) << member;
    const std::string link = system[member]["@odata.id"];
    EXPECT_EQ(client().Get(link, DefaultAccount()).status, 200) << link;
  }
  EXPECT_EQ(client().Get("/redfish/v1/Chassis/1", DefaultAccount()).status, 200);
  EXPECT_EQ(client().Get("/redfish/v1/SessionService", DefaultAccount()).status, 200);
}

}  // namespace
}  // namespace calyra::bmc::test
