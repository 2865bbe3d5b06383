// Module entry on the hosted machine: the manufacturing strap, the enable
// gate, the binding and the Setup defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CalyraDriver.h"
#include "Machine.h"

namespace {

using calyra::host::Machine;
using calyra::host::MachineOptions;

constexpr UINT32 kSetupAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
CHAR16 kSetupName[] = u"Setup";

std::vector<UINT8> MakeSetup(UINTN size, UINT8 enable, UINT16 port) {
  std::vector<UINT8> data(size, 0xA5);
  if (size > SETUP_RF_ENABLE_OFFSET) data[SETUP_RF_ENABLE_OFFSET] = enable;
  if (size >= SETUP_RF_MIN_SIZE) {
    data[SETUP_RF_SERVICE_PORT_OFFSET] = (UINT8)(port & 0xFF);
    data[SETUP_RF_SERVICE_PORT_OFFSET + 1] = (UINT8)(port >> 8);
  }
  return data;
}

class EntryTest : public ::testing::Test {
 protected:
  void Boot(MachineOptions options = {}) {
    machine_ = std::make_unique<Machine>(options);
    machine_->MakeCurrent();
  }
  void PutSetup(std::vector<UINT8> data, UINT32 attributes = kSetupAttributes) {
    ASSERT_EQ(machine_->RuntimeServices()->SetVariable(kSetupName, &gCalyraSetupVariableGuid, attributes, data.size(),
                                                       data.data()),
              EFI_SUCCESS);
  }
  std::vector<UINT8> GetSetup(UINT32 *attributes = nullptr) {
    UINTN size = 0;
    UINT32 attrs = 0;
    EFI_STATUS st = machine_->RuntimeServices()->GetVariable(kSetupName, &gCalyraSetupVariableGuid, &attrs, &size, nullptr);
    if (st != EFI_BUFFER_TOO_SMALL) return {};
    std::vector<UINT8> data(size);
    EXPECT_EQ(machine_->RuntimeServices()->GetVariable(kSetupName, &gCalyraSetupVariableGuid, &attrs, &size, data.data()),
              EFI_SUCCESS);
    if (attributes) *attributes = attrs;
    return data;
  }
  EFI_STATUS Load() {
    EFI_STATUS status = EFI_NOT_STARTED;
    machine_->LoadImage(_ModuleEntryPoint, nullptr, &status);
    return status;
  }
  UINTN BindingCount() {
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &count, &handles))) return 0;
    gBS->FreePool(handles);
    return count;
  }
  bool Traced(const std::string &text, uint32_t level) {
    for (const auto &l : machine_->trace().lines())
      if (l.text == text && l.level == level) return true;
    return false;
  }
  size_t TraceCount(const std::string &fragment) {
    size_t n = 0;
    for (const auto &l : machine_->trace().lines())
      if (l.text.find(fragment) != std::string::npos) ++n;
    return n;
  }
  std::unique_ptr<Machine> machine_;
};

TEST_F(EntryTest, ManufacturingStrapDeclinesToLoad) {
  MachineOptions options;
  options.strapLevel = 0;
  Boot(options);
  auto setup = MakeSetup(512, 1, 0xFFFF);
  PutSetup(setup);
  EXPECT_EQ(Load(), EFI_UNSUPPORTED);
  EXPECT_TRUE(Traced("Check Harlin MB run in MFG mode\n", DEBUG_ERROR));
  EXPECT_EQ(BindingCount(), 0u);
  EXPECT_EQ(GetSetup(), setup);
  EXPECT_EQ(TraceCount("CALYRA:"), 0u) << "Setup is not read in manufacturing mode";
}

TEST_F(EntryTest, UnreadableStrapCountsAsNormalMode) {
  for (EFI_STATUS failure : {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED}) {
    MachineOptions options;
    options.strapReadStatus = failure;
    Boot(options);
    EXPECT_EQ(Load(), EFI_SUCCESS);
    EXPECT_EQ(TraceCount("Manufacturing strap read failed"), 1u);
    for (const auto &l : machine_->trace().lines())
      if (l.text.find("strap read failed") != std::string::npos) {
        EXPECT_EQ(l.level, DEBUG_ERROR);
      }
    EXPECT_TRUE(Traced("Check Harlin MB run in normal mode\n", DEBUG_ERROR));
    EXPECT_EQ(BindingCount(), 1u);
  }
}

TEST_F(EntryTest, DisabledDriverInstallsNothingAndWritesNothing) {
  Boot();
  auto setup = MakeSetup(512, 0, 0xFFFF);
  PutSetup(setup);
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_TRUE(Traced("CALYRA: Redfish is disabled\n", DEBUG_INFO));
  EXPECT_EQ(BindingCount(), 0u);
  EXPECT_EQ(GetSetup(), setup);
  EXPECT_TRUE(Traced("CALYRA: CalyraEntryPoint Success\n", DEBUG_INFO));
}

TEST_F(EntryTest, UnconfiguredPortGetsDefaultsWrittenOnce) {
  Boot();
  auto setup = MakeSetup(600, 1, 0xFFFF);
  // A stored address longer than the default keeps what lies past the default's NUL.
  const char16_t longer[] = u"123.123.123.123";
  memcpy(setup.data() + SETUP_RF_SERVICE_IP_OFFSET, longer, sizeof(longer));
  const UINT32 attrs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  PutSetup(setup, attrs);
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(BindingCount(), 1u);

  UINT32 got = 0;
  auto after = GetSetup(&got);
  ASSERT_EQ(after.size(), 600u);
  EXPECT_EQ(got, attrs);
  auto expected = setup;
  memcpy(expected.data() + SETUP_RF_SERVICE_IP_OFFSET, u"169.254.0.17", 26);
  memcpy(expected.data() + SETUP_RF_SERVICE_MASK_OFFSET, u"255.255.0.0", 24);
  expected[SETUP_RF_SERVICE_PORT_OFFSET] = 443 & 0xFF;
  expected[SETUP_RF_SERVICE_PORT_OFFSET + 1] = 443 >> 8;
  EXPECT_EQ(after, expected);
  EXPECT_EQ(after[SETUP_RF_SERVICE_IP_OFFSET + 26], u'2' & 0xFF) << "bytes past the default stay";
  EXPECT_TRUE(Traced("CALYRA: SetupData->RFServiceIpPort - 65535\n", DEBUG_INFO));
  EXPECT_EQ(TraceCount("CALYRA: SetVariable Status - Success"), 1u);
  EXPECT_TRUE(Traced("CALYRA: CalyraEntryPoint Success\n", DEBUG_INFO));
}

TEST_F(EntryTest, ConfiguredPortLeavesSetupAlone) {
  for (UINT16 port : {(UINT16)0, (UINT16)443, (UINT16)0xFFFE}) {
    Boot();
    auto setup = MakeSetup(512, 1, port);
    PutSetup(setup);
    EXPECT_EQ(Load(), EFI_SUCCESS);
    EXPECT_EQ(GetSetup(), setup) << port;
    EXPECT_EQ(TraceCount("SetVariable"), 0u) << port;
    EXPECT_EQ(BindingCount(), 1u);
  }
}

TEST_F(EntryTest, MissingSetupCountsAsEnabled) {
  Boot();
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(BindingCount(), 1u);
  EXPECT_TRUE(Traced("CALYRA: GetSettingsVariable Status - Not Found\n", DEBUG_INFO));
  EXPECT_TRUE(GetSetup().empty());
}

TEST_F(EntryTest, ShortSetupIsNeverReadOrWrittenPastItsEnd) {
  struct {
    UINTN size;
    UINT8 enable;
    UINTN bindings;
  } cases[] = {
      {30, 0, 1},   // no RFEnable byte: counts as enabled
      {41, 0, 0},   // RFEnable present and 0
      {171, 1, 1},  // one byte short of the port: no defaults written
  };
  for (auto &c : cases) {
    Boot();
    std::vector<UINT8> setup(c.size, 0xFF);
    if (c.size > SETUP_RF_ENABLE_OFFSET) setup[SETUP_RF_ENABLE_OFFSET] = c.enable;
    PutSetup(setup);
    EXPECT_EQ(Load(), EFI_SUCCESS) << c.size;
    EXPECT_EQ(BindingCount(), c.bindings) << c.size;
    EXPECT_EQ(GetSetup(), setup) << c.size;
    EXPECT_EQ(TraceCount("fewer than the 172"), 1u) << "traced once: " << c.size;
    EXPECT_EQ(machine_->pool().stats().liveBlocks, 0u);
  }
}

TEST_F(EntryTest, EntryLeavesNoPoolBlockBehind) {
  Boot();
  PutSetup(MakeSetup(512, 1, 0xFFFF));
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(machine_->pool().stats().liveBlocks, 0u) << machine_->pool().LeakReport();
}

}  // namespace
