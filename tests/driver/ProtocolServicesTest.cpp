// CALYRA_PROTOCOL's members over a record filled by hand, as discovery
// would leave it.
#include <gtest/gtest.h>

#include <string>

#include "CalyraCore.h"
#include "Machine.h"

namespace {

// Calls the protocol's lookup functions directly on a record whose fields each test fills in, with
// no discovery and no devices behind it. The functions receive just the protocol member embedded
// in the record and have to get from there to the record itself. Everything hung on the record
// comes from the pool, because TearDown frees it through CalyraFreeInstance and then expects no
// live block. Links are handed out as copies the caller frees, whereas JSON nodes remain part of
// the record's document.
CHAR16 *Wide(const char *s) { return AsciiStrToUnicodeDup(s); }
CHAR8 *Narrow(const char *s) { return static_cast<CHAR8 *>(AllocateCopyPool(AsciiStrSize(s), s)); }

std::string Text(const CHAR16 *s) {
  std::string out;
  for (; s != nullptr && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

class ProtocolServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.MakeCurrent();
    instance_ = static_cast<CalyraInstanceData *>(AllocateZeroPool(sizeof(CalyraInstanceData)));
    instance_->Signature = CALYRA_INSTANCE_SIGNATURE;
  }
  void TearDown() override {
    CalyraFreeInstance(instance_);
    EXPECT_EQ(machine_.pool().stats().liveBlocks, 0u) << machine_.pool().LeakReport();
  }
  // Entries in list order.
  void AddSystemLink(const char *name, const char *link) {
    auto *e = static_cast<RedfishLinkEntry *>(AllocateZeroPool(sizeof(RedfishLinkEntry)));
    e->Name = Narrow(name);
    e->Link = Wide(link);
    // Walks the address of each Next field rather than the entries, so an empty list and a filled
    // one are handled alike and the new entry always goes last. The duplicate-name test depends on
    // that order.
    RedfishLinkEntry **tail = &instance_->SystemLinks;
    while (*tail) tail = &(*tail)->Next;
    *tail = e;
  }
  CALYRA_PROTOCOL *P() { return &instance_->CalyraProtocol; }

  calyra::host::Machine machine_;
  CalyraInstanceData *instance_ = nullptr;
};

TEST_F(ProtocolServicesTest, NothingDiscoveredYet) {
  // A start value that is no usable pointer; the test neither reads nor frees it and looks at the
  // returned statuses alone.
  CHAR16 *link = reinterpret_cast<CHAR16 *>(0x1);
  EXPECT_EQ(CalyraGetSystemUri(P(), nullptr, &link), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CalyraGetChassisUri(P(), nullptr, &link), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CalyraGetInventoryJson(P(), const_cast<CHAR8 *>("Status")), nullptr);
  EXPECT_EQ(CalyraGetInventoryDataReceived(P()), 0);
}

TEST_F(ProtocolServicesTest, NamedLinksMatchCaseBlindFirstEntryWins) {
  instance_->SystemUri = Wide("/redfish/v1/Systems/1");
  AddSystemLink("Memory", "/redfish/v1/Systems/1/Memory");
  AddSystemLink("memory", "/redfish/v1/Systems/1/Memory2");
  AddSystemLink("Bios", "/redfish/v1/Systems/1/Bios");
  struct Case {
    const char *name;
    EFI_STATUS status;
    const char *link;
  };
  // A null name asks for the system's own URI instead of a named link. "MEMORY" fits both "Memory"
  // and "memory" and must give the link of the entry added first, not the one ending in Memory2.
  const Case cases[] = {{nullptr, EFI_SUCCESS, "/redfish/v1/Systems/1"},
                        {"memory", EFI_SUCCESS, "/redfish/v1/Systems/1/Memory"},
                        {"MEMORY", EFI_SUCCESS, "/redfish/v1/Systems/1/Memory"},
                        {"bios", EFI_SUCCESS, "/redfish/v1/Systems/1/Bios"},
                        {"Processors", EFI_NOT_FOUND, nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // Reset for every case, so that a lookup without a match can be seen to hand out nothing.
    CHAR16 *link = nullptr;
    EXPECT_EQ(CalyraGetSystemUri(P(), const_cast<CHAR8 *>(c.name), &link), c.status);
    if (c.link) {
      EXPECT_EQ(Text(link), c.link);
    }
    if (!c.link) {
      EXPECT_EQ(link, nullptr);
    }
    FreePool(link);  // the caller's copy
  }
}

TEST_F(ProtocolServicesTest, InventoryMembersStayTheDrivers) {
  instance_->InventoryDataJson = JsonParse(R"({"Status":{"State":"Enabled"},"BootComplete":false})");
  instance_->InventoryDataReceived = 1;
  // A null name returns the whole document, by the very pointer the record holds. Nothing is freed
  // in this test: a caller that freed a returned node would make TearDown release it a second
  // time.
  EXPECT_EQ(CalyraGetInventoryJson(P(), nullptr), instance_->InventoryDataJson);
  JsonNode *status = CalyraGetInventoryJson(P(), const_cast<CHAR8 *>("status"));
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(status->Name, "Status");
  EXPECT_EQ(CalyraGetInventoryJson(P(), const_cast<CHAR8 *>("Missing")), nullptr);
  EXPECT_EQ(CalyraGetInventoryDataReceived(P()), 1);
}

TEST_F(ProtocolServicesTest, ForeignPointerIsRefused) {
  CalyraInstanceData other{};  // not a live record: no signature
  CALYRA_PROTOCOL *stray = &other.CalyraProtocol;
  CHAR16 *link = nullptr;
  EXPECT_EQ(CalyraGetSystemUri(stray, nullptr, &link), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CalyraGetInventoryJson(stray, nullptr), nullptr);
  EXPECT_EQ(CalyraGetInventoryDataReceived(stray), 0);
  // The refusal also leaves an assertion in the trace, and the calls still return, so callers get
  // an error value as well.
  EXPECT_FALSE(machine_.trace().asserts().empty());
}

}  // namespace
