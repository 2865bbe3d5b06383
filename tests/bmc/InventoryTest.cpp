/*
 * Exercises the inventory resource: reading its links, uploading a JSON file as multipart form
 * data and reporting the end of boot. The upload tests assemble the body by hand from a part
 * header, a payload and a closing delimiter, so that single pieces can be damaged, and send it
 * through Post. Results are checked twice, by the HTTP status and by what the emulator holds
 * afterwards, so a refused request must also leave no trace.
 */
#include <nlohmann/json.hpp>

#include "BmcTestSupport.h"

namespace calyra::bmc::test {
namespace {

constexpr const char* kInventory = "/redfish/v1/Oem/Orvik/InventoryData";
const std::string kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
// Built from kBoundary at start-up, so it has to stay below it: globals in one file are
// initialised in the order of their definition.
const std::string kContentType = "Content-Type: multipart/form-data; boundary=" + kBoundary;

// The part header exactly as the firmware writes it.
std::string FirmwarePartHeader() {
  // The delimiter is the boundary with two more hyphens in front, so this line starts with six.
  // The forty spaces are part of the layout under test.
  return "--" + kBoundary + "\r\nContent-Disposition: form-data;" + std::string(40, ' ') +
         "name=\"static_file\"; filename=\"inventory.json\"\r\nContent-Type: application/json;charset=utf-16\r\n\r\n";
}
// The leading CRLF belongs to the delimiter and not to the payload, so it must not appear in the
// stored upload.
std::string Closing() { return "\r\n--" + kBoundary + "--\r\n"; }

class InventoryTest : public EmulatorTest {
 protected:
  void SetUp() override { StartWith({}); }
  HttpResult Post(const std::string& body, const std::string& type = kContentType) {
    // Passing the type explicitly keeps Request from adding its JSON default.
    return client().Request("POST", kInventory, body, {type}, DefaultAccount());
  }
};

TEST_F(InventoryTest, GetCollectsSystemAndChassisLinks) {
  HttpResult r = client().Get(kInventory, DefaultAccount());
  ASSERT_EQ(r.status, 200);
  auto doc = nlohmann::json::parse(r.body);
  EXPECT_EQ(doc["@odata.id"], kInventory);
  EXPECT_EQ(doc["Id"], "InventoryData");
  EXPECT_EQ(doc["System"]["@odata.id"], "/redfish/v1/Systems/1");
  EXPECT_EQ(doc["System"]["Bios"]["@odata.id"], "/redfish/v1/Systems/1/Bios");
  EXPECT_EQ(doc["System"]["Memory"]["@odata.id"], "/redfish/v1/Systems/1/Memory");
  EXPECT_EQ(doc["System"]["Processors"]["@odata.id"], "/redfish/v1/Systems/1/Processors");
  EXPECT_EQ(doc["System"]["EthernetInterfaces"]["@odata.id"], "/redfish/v1/Systems/1/EthernetInterfaces");
  EXPECT_EQ(doc["Chassis"]["@odata.id"], "/redfish/v1/Chassis/1");
  EXPECT_EQ(client().Get(kInventory).status, 401);
}

TEST_F(InventoryTest, FirmwareUploadIsStoredByteForByte) {
  // Guards the template against edits: 41 bytes of delimiter line, 71 up to the end of the spaces,
  // 47 for the names and 49 for the type and blank line make 208.
  ASSERT_EQ(FirmwarePartHeader().size(), 208u);
  // CRLFs, a look-alike of the delimiter and non-ASCII text inside the part
  // must all survive untouched.
  const std::string json_text =
      "{\r\n  \"Note\": \"--" + kBoundary.substr(0, 20) + "\",\r\n  \"Name\": \"Serveur \xc3\xa9t\xc3\xa9\"\r\n}";
  // The look-alike repeats the first 22 characters of the delimiter and then breaks off. The
  // accented letters are UTF-8 although the part header says utf-16, so converting the text would
  // change the bytes.
  ASSERT_LT(Post(FirmwarePartHeader() + json_text + Closing()).status, 300);
  ASSERT_TRUE(emu_->stored_upload().has_value());
  EXPECT_EQ(*emu_->stored_upload(), json_text);
}

TEST_F(InventoryTest, BadUploadsAre400) {
  const std::string good = FirmwarePartHeader() + "{}" + Closing();
  std::string other_name = good;
  // Both names have eleven characters, so the body keeps its length and only the part name is
  // wrong.
  other_name.replace(other_name.find("static_file"), 11, "other_file_");
  struct Case {
    const char* what;
    std::string body;
    std::string type;
  } cases[] = {
      {"no boundary", good, "Content-Type: multipart/form-data"},
      {"not multipart", good, "Content-Type: application/json"},
      {"no closing delimiter", FirmwarePartHeader() + "{}", kContentType},
      {"part header never ends", "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"static_file\"\r\n{}" + Closing(), kContentType},
      {"no static_file part", other_name, kContentType},
      {"other boundary", good, "Content-Type: multipart/form-data; boundary=somethingelse"},
      {"empty body", "", kContentType},
  };
  // Non-fatal checks let all seven cases run, and the label tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(Post(c.body, c.type).status, 400) << c.what;
  EXPECT_FALSE(emu_->stored_upload().has_value());
}

TEST_F(InventoryTest, PatchBootComplete) {
  // Only the boolean true as the sole member is accepted: the text "true" has the wrong type, and
  // an extra member spoils an otherwise valid request.
  for (const char* bad : {"{\"BootComplete\": false}", "{\"BootComplete\": \"true\"}", "{\"Other\": 1}", "not json",
                          "{\"BootComplete\": true, \"Extra\": 1}"}) {
    EXPECT_EQ(client().Request("PATCH", kInventory, bad, {}, DefaultAccount()).status, 400) << bad;
  }
  // Checked before the valid request, so a refused one that still set the flag would be noticed.
  EXPECT_FALSE(emu_->boot_complete());
  EXPECT_LT(client().Request("PATCH", kInventory, "{\"BootComplete\": true}", {}, DefaultAccount()).status, 300);
  EXPECT_TRUE(emu_->boot_complete());
}

}  // namespace
}  // namespace calyra::bmc::test
