// The simulator's own parts where a fault would hide behind a passing boot:
// redaction, the Type 42 decoder and profile validation.
#include <gtest/gtest.h>

#include "Profile.h"
#include "Redact.h"
#include "Smbios42.h"

namespace calyra::sim {
namespace {

TEST(Redactor, HidesCredentialHeadersPasswordMembersAndKnownSecrets) {
  Redactor r;
  r.AddSecret("hunter2-long");
  EXPECT_EQ(r.HeaderValue("authorization", "Basic dXNlcjpodW50ZXIy"), kRedacted);
  EXPECT_EQ(r.HeaderValue("X-Auth-Token", "abc123"), kRedacted);
  EXPECT_EQ(r.HeaderValue("Location", "/redfish/v1/SessionService/Sessions/1"), "/redfish/v1/SessionService/Sessions/1");
  EXPECT_EQ(r.Body(R"({"UserName":"fw","Password":"anything"})"), R"({"UserName":"fw","Password":"<redacted>"})");
  // Bodies without secrets keep their bytes exactly.
  EXPECT_EQ(r.Body("{ \"a\" : 1 }"), "{ \"a\" : 1 }");
  EXPECT_EQ(r.Scrub("pw is hunter2-long; again hunter2-long"), "pw is <redacted>; again <redacted>");
  EXPECT_EQ(r.Body("not json hunter2-long"), "not json <redacted>");
  // A member name spelled with escapes, or in another case, is still a
  // password member.
  EXPECT_EQ(r.Body(R"({"Pass\u0077ord":"anything"})"), R"({"Pass\u0077ord":"<redacted>"})");
  EXPECT_EQ(r.Body(R"({"PASSWORD":"anything","Token":"t"})"), R"({"PASSWORD":"<redacted>","Token":"<redacted>"})");
}

TEST(Redactor, SecretMembersAreReplacedWhereTheyStandAndTheRestKeepsItsBytes) {
  Redactor r;
  r.AddSecret("hunter2-long");
  const struct {
    const char *body;
    const char *redacted;
  } cases[] = {
      // Layout, order and every other value as sent.
      {"{ \"UserName\" : \"fw\",\n  \"Password\" : \"x\" }", "{ \"UserName\" : \"fw\",\n  \"Password\" : \"<redacted>\" }"},
      // At any depth, inside arrays too; a number or literal is a value like any other.
      {R"({"A":[{"token":42},{"b":{"NewPassword":null}}],"c":"token"})",
       R"({"A":[{"token":"<redacted>"},{"b":{"NewPassword":"<redacted>"}}],"c":"token"})"},
      // A secret-named member holding an object is searched inside, not blanked.
      {R"({"Password":{"Hint":"h","Password":"p"}})", R"({"Password":{"Hint":"h","Password":"<redacted>"}})"},
      // Escapes in a name, a surrogate pair before it, an escaped quote in a value.
      {R"({"\ud83d\ude00":"a","\u0058-Auth-\u0074oken":"v\"w","k":"\u00e9"})",
       R"({"\ud83d\ude00":"a","\u0058-Auth-\u0074oken":"<redacted>","k":"\u00e9"})"},
      // Not one JSON value: nothing is taken for a member, known secrets still go.
      {R"({"Password":"p",})", R"({"Password":"p",})"},
      {R"({"Password":"p"} trailing)", R"({"Password":"p"} trailing)"},
      {R"({"Password":"hunter2-long")", R"({"Password":"<redacted>")"},
      {R"({"Password":01})", R"({"Password":01})"},
  };
  for (const auto &c : cases) EXPECT_EQ(r.Body(c.body), c.redacted) << c.body;
}

std::vector<uint8_t> UsbRecordWithSerial(const std::u16string &serial) {
  const uint8_t s = uint8_t(serial.empty() ? 0 : 2 * serial.size() + 2);
  std::vector<uint8_t> b = {42, uint8_t(107 + s), 0x05, 0x01, 0x40, uint8_t(7 + s), 0x02, 0xA1, 0x3C, 0x01, 0x42,
                            uint8_t(s + 2), 0x03};
  for (char16_t c : serial) b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8)});
  if (s) b.insert(b.end(), {0, 0});
  b.insert(b.end(), {1, 0x04, 91});
  // UUID 6c1f2b3e-5a47-4d0e-9b1c-2f0a7e3d8c51 in GUID byte order.
  b.insert(b.end(), {0x3e, 0x2b, 0x1f, 0x6c, 0x47, 0x5a, 0x0e, 0x4d, 0x9b, 0x1c, 0x2f, 0x0a, 0x7e, 0x3d, 0x8c, 0x51});
  auto ip = [&](std::initializer_list<uint8_t> a) {
    b.insert(b.end(), a);
    b.insert(b.end(), 12, 0);
  };
  b.insert(b.end(), {1, 1});
  ip({169, 254, 0, 2});
  ip({255, 255, 0, 0});
  b.insert(b.end(), {1, 1});
  ip({169, 254, 0, 17});
  ip({255, 255, 0, 0});
  b.insert(b.end(), {0xBB, 0x01, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

TEST(DecodeType42, ReadsUsbRecordFields) {
  std::string why;
  auto t = DecodeType42(UsbRecordWithSerial(u"ABC"), &why);
  ASSERT_TRUE(t) << why;
  EXPECT_EQ(t->length, 115);
  EXPECT_EQ(t->handle, 0x0105);
  EXPECT_EQ(t->deviceKind, "USB");
  EXPECT_EQ(t->vendorId, 0x3CA1);
  EXPECT_EQ(t->productId, 0x4201);
  EXPECT_EQ(t->serial, "ABC");
  EXPECT_EQ(t->serviceUuid, "6C1F2B3E-5A47-4D0E-9B1C-2F0A7E3D8C51");
  EXPECT_EQ(t->hostIp, "169.254.0.2");
  EXPECT_EQ(t->hostMask, "255.255.0.0");
  EXPECT_EQ(t->serviceIp, "169.254.0.17");
  EXPECT_EQ(t->servicePort, 443);
}

TEST(DecodeType42, NoSerialAndTruncatedRecords) {
  std::string why;
  auto t = DecodeType42(UsbRecordWithSerial(u""), &why);
  ASSERT_TRUE(t) << why;
  EXPECT_EQ(t->length, 107);
  EXPECT_EQ(t->serial, "");
  EXPECT_EQ(t->servicePort, 443);
  auto cut = UsbRecordWithSerial(u"ABC");
  cut.resize(60);
  EXPECT_FALSE(DecodeType42(cut, &why));
  EXPECT_FALSE(DecodeType42({41, 4, 0, 0}, &why));
}

TEST(Profile, BuiltInProfileParsesAndBadProfilesNameTheField) {
  MachineProfile p = LoadProfile("");
  EXPECT_EQ(p.name, "default");
  EXPECT_EQ(p.nic.usbVendorId, 0x3CA1);
  EXPECT_EQ(p.setup.RFServiceIpPort, 0xFFFF);

  struct Bad {
    const char *json;
    const char *field;
  };
  for (const Bad &b : {Bad{R"({"credentials": {"user": "u", "password": "p"}})", "credentials.password"},
                       Bad{R"({"setup": {"RFAuthMode": "sometimes"}})", "RFAuthMode"},
                       Bad{R"({"setup": {"RFServiceIpPort": 70000}})", "RFServiceIpPort"},
                       Bad{R"({"nic": {"usb_vendor_id": "0x1FFFF"}})", "nic.usb_vendor_id"},
                       Bad{R"({"smbios": "sometimes"})", "smbios"},
                       Bad{R"({"expect": {"outcome": "great"}})", "expect.outcome"}}) {
    try {
      ProfileFromJson(nlohmann::json::parse(b.json));
      ADD_FAILURE() << b.json << " was accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(b.field), std::string::npos) << e.what();
    }
  }
}

TEST(Profile, SetupAssignmentsFromTheCommandLine) {
  MachineProfile p;
  ApplySetupAssignment(p, "RFServiceIp=169.254.3.4");
  ApplySetupAssignment(p, "RFServiceIpPort=0x1BB");
  ApplySetupAssignment(p, "RFAuthMode=basic");
  EXPECT_EQ(p.setup.RFServiceIp, "169.254.3.4");
  EXPECT_EQ(p.setup.RFServiceIpPort, 443);
  EXPECT_EQ(p.setup.RFAuthMode, 1);
  EXPECT_THROW(ApplySetupAssignment(p, "RFServiceIp=1234567890.123456"), std::runtime_error);
  EXPECT_THROW(ApplySetupAssignment(p, "RFEnable"), std::runtime_error);
}

}  // namespace
}  // namespace calyra::sim
