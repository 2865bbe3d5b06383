// The instance record: found again from its interfaces by signature, and
// released with everything it owns.
#include <gtest/gtest.h>

#include <cstring>

#include "CalyraDriver.h"
#include "Machine.h"

namespace {

using calyra::host::Machine;

CHAR8 *Dup(const char *s) { return (CHAR8 *)AllocateCopyPool(strlen(s) + 1, s); }
CHAR16 *Dup16(const char16_t *s) {
  size_t n = std::char_traits<char16_t>::length(s);
  return (CHAR16 *)AllocateCopyPool((n + 1) * 2, s);
}

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.MakeCurrent(); }
  Machine machine_;
};

TEST_F(InstanceTest, FreshRecordReleasesOnlyItself) {
  auto *rec = (CalyraInstanceData *)AllocateZeroPool(sizeof(CalyraInstanceData));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(machine_.pool().stats().liveBlocks, 1u);
  CalyraFreeInstance(rec);
  EXPECT_EQ(machine_.pool().stats().liveBlocks, 0u);
  EXPECT_TRUE(machine_.pool().badFrees().empty());
  CalyraFreeInstance(nullptr);
}

TEST_F(InstanceTest, FullRecordReleasesEveryOwnedBlock) {
  auto *rec = (CalyraInstanceData *)AllocateZeroPool(sizeof(CalyraInstanceData));
  rec->Signature = CALYRA_INSTANCE_SIGNATURE;
  rec->SystemUri = Dup16(u"/redfish/v1/Systems/1");
  RedfishLinkEntry **tail = &rec->SystemLinks;
  for (const char *name : {"System", "Bios", "Memory"}) {
    auto *e = (RedfishLinkEntry *)AllocateZeroPool(sizeof(RedfishLinkEntry));
    e->Name = Dup(name);
    e->Link = Dup16(u"/redfish/v1/x");
    *tail = e;
    tail = &e->Next;
  }
  rec->ChassisUri = Dup16(u"/redfish/v1/Chassis/1");
  rec->RedfishVersion = Dup("1.15.1");
  rec->SessionsUri = Dup16(u"/redfish/v1/SessionService/Sessions");
  rec->UserName = Dup("HostAutoFW");
  rec->Password = Dup("secret");
  rec->InventoryDataJson = JsonParse((CHAR8 *)"{\"System\":{\"@odata.id\":\"/redfish/v1/Systems/1\"}}");
  rec->InventoryUploadJson = JsonNewNode();
  rec->InventoryDataUri = Dup("/redfish/v1/Oem/Orvik/InventoryData");
  ASSERT_NE(rec->InventoryDataJson, nullptr);
  EXPECT_GT(machine_.pool().stats().liveBlocks, 15u);
  CalyraFreeInstance(rec);
  EXPECT_EQ(machine_.pool().stats().liveBlocks, 0u) << machine_.pool().LeakReport();
  EXPECT_TRUE(machine_.pool().badFrees().empty());
}

TEST_F(InstanceTest, InterfacesLeadBackToTheRecordOnlyWithItsSignature) {
  CalyraInstanceData rec{};
  rec.Signature = CALYRA_INSTANCE_SIGNATURE;
  EXPECT_EQ(CalyraInstanceFromCalyraProtocol(&rec.CalyraProtocol), &rec);
  EXPECT_EQ(CalyraInstanceFromRestProtocol(&rec.CalyraRestProtocol), &rec);
  EXPECT_TRUE(machine_.trace().asserts().empty());

  rec.Signature = SIGNATURE_32('n', 'o', 'p', 'e');
  EXPECT_EQ(CalyraInstanceFromCalyraProtocol(&rec.CalyraProtocol), nullptr);
  EXPECT_EQ(CalyraInstanceFromRestProtocol(&rec.CalyraRestProtocol), nullptr);
  EXPECT_EQ(CalyraInstanceFromRestProtocol(nullptr), nullptr);
  ASSERT_EQ(machine_.trace().asserts().size(), 3u);
  EXPECT_EQ(machine_.trace().asserts()[0].expression, "CR has Bad Signature");
}

TEST(InstanceLayout, SignatureIsClyrInTheLowBytes) {
  UINTN sig = CALYRA_INSTANCE_SIGNATURE;
  EXPECT_EQ(memcmp(&sig, "clyr", 4), 0);
  EXPECT_EQ(sizeof(((CalyraInstanceData *)nullptr)->Signature), 8u);
}

}  // namespace
