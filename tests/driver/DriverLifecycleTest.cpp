// The driver core over whole boots against the BMC emulator: which controller
// it takes, what it publishes, the upload and boot-complete, the session
// closed before the OS starts, and a Stop that leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "BootBench.h"
#include "Dmidecode.h"
#include "PoolSecretWatch.h"
#include "UsbNicFake.h"
#include "UsbReenumeration.h"

namespace {

using namespace calyra::host;
using calyra::test::BootBench;
using calyra::test::BootBenchOptions;
using calyra::test::WithHandlers;

std::string Text(CHAR16 *s) {
  std::string out;
  for (; s != nullptr && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

std::string Header(const calyra::bmc::LedgerEntry &e, const std::string &name) {
  for (auto &h : e.request_headers)
    if (h.first == name) return h.second;
  return "<absent>";
}

class WholeBootTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(WholeBootTest, PublishesUploadsClosesSessionAndStopsClean) {
  const uint8_t mode = GetParam();
  BootBench bench(WithHandlers(mode));
  ASSERT_TRUE(bench.started()) << bench.start_error();
  ASSERT_EQ(bench.PowerOn(), EFI_SUCCESS) << bench.trace().Dump();
  bench.machine().ConnectAll();

  CalyraInstanceData *instance = bench.Instance();
  ASSERT_NE(instance, nullptr) << bench.trace().Dump();
  EXPECT_EQ(instance->ControllerHandle, bench.board().controller);
  EXPECT_EQ(instance->CalyraProtocol.Revision, 2u);
  CHAR16 *system = nullptr;
  ASSERT_EQ(instance->CalyraProtocol.GetSystemUri(&instance->CalyraProtocol, nullptr, &system), EFI_SUCCESS);
  EXPECT_EQ(Text(system), "/redfish/v1/Systems/1");
  FreePool(system);
  EXPECT_EQ(instance->CalyraProtocol.GetInventoryDataReceived(&instance->CalyraProtocol), 1);

  // The record the OS reads names the BMC's USB device and the served values.
  std::string decoded = calyra::test::DecodeType42(*bench.core().smbios);
  const auto host = bench.board().nic->manualAddress();
  ASSERT_TRUE(host.has_value());
  auto ip = [](const EFI_IPv4_ADDRESS &a) {
    return std::to_string(a.Addr[0]) + "." + std::to_string(a.Addr[1]) + "." + std::to_string(a.Addr[2]) + "." +
           std::to_string(a.Addr[3]);
  };
  for (const std::string &want :
       {std::string("Device Type: USB"), std::string("idVendor: 0x3ca1"), std::string("idProduct: 0x4201"),
        std::string("Service UUID: 6c1f2b3e-5a47-4d0e-9b1c-2f0a7e3d8c51"), "IPv4 Address: " + ip(host->Address),
        "IPv4 Mask: " + ip(host->SubnetMask), std::string("IPv4 Redfish Service Address: 169.254.0.17"),
        std::string("IPv4 Redfish Service Mask: 255.255.0.0"), std::string("Redfish Service Port: 443")}) {
    EXPECT_NE(decoded.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << decoded;
  }

  bench.core().triggers->Install(InventoryTrigger::kA);
  ASSERT_NE(instance->InventoryUploadJson, nullptr);
  CHAR8 *json = JsonPrintValue(instance->InventoryUploadJson, 0, TRUE);
  ASSERT_NE(json, nullptr);
  const std::string expected = json;
  FreePool(json);
  EXPECT_NE(expected.find("\"Memory\""), std::string::npos);
  ASSERT_TRUE(bench.emulator().stored_upload().has_value()) << bench.trace().Dump();
  EXPECT_EQ(*bench.emulator().stored_upload(), expected);
  EXPECT_TRUE(bench.emulator().boot_complete());

  auto ledger = bench.emulator().requests();
  auto post = std::find_if(ledger.begin(), ledger.end(), [](auto &e) { return e.method == "POST" && e.path.find("InventoryData") != std::string::npos; });
  ASSERT_NE(post, ledger.end());
  EXPECT_EQ(Header(*post, "Content-Length"), std::to_string(253 + expected.size()));
  auto patch = std::find_if(post, ledger.end(), [](auto &e) { return e.method == "PATCH"; });
  ASSERT_NE(patch, ledger.end());
  EXPECT_EQ(patch->request_body_bytes, 21u);

  // ExitBootServices' first phase: handlers get their word, the session goes.
  bench.core().callLog->clear();
  bench.machine().events().SignalGroup(gEfiEventBeforeExitBootServicesGuid);
  EXPECT_EQ(*bench.core().callLog, (std::vector<std::string>{"memory.BeforeCloseSession"}));
  EXPECT_EQ(bench.emulator().sessions_open(), 0);
  EXPECT_EQ(bench.emulator().sessions_opened(), mode == CALYRA_AUTH_SESSION ? 1 : 0);
  EXPECT_EQ(bench.emulator().sessions_closed(), mode == CALYRA_AUTH_SESSION ? 1 : 0);

  ASSERT_EQ(bench.Disconnect(), EFI_SUCCESS) << bench.trace().Dump();
  EXPECT_EQ(bench.Instance(), nullptr);
  EXPECT_TRUE(bench.core().smbios->RecordsOfType(42).empty());
  EXPECT_TRUE(bench.BlocksSinceDriverLoad().empty()) << bench.machine().pool().LeakReport();
  EXPECT_TRUE(bench.machine().pool().badFrees().empty());

  bench.machine().ExitBootServices();
  EXPECT_EQ(bench.TraceCount("CALYRA: Before Exit Boot event\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(AuthModes, WholeBootTest, ::testing::Values(CALYRA_AUTH_BASIC, CALYRA_AUTH_SESSION),
                         [](const auto &info) { return info.param == CALYRA_AUTH_BASIC ? "Basic" : "Session"; });

TEST(DriverLifecycleTest, ExitBootServicesClosesTheSessionOnce) {
  BootBench bench(WithHandlers(CALYRA_AUTH_SESSION));
  ASSERT_TRUE(bench.started());
  ASSERT_EQ(bench.PowerOn(), EFI_SUCCESS);
  bench.machine().ConnectAll();
  ASSERT_NE(bench.Instance(), nullptr);
  // The platform's group first, then the real exit: one close, one handler run.
  bench.machine().events().SignalGroup(gCalyraPlatformCloseEventGroupGuid);
  bench.machine().ExitBootServices();
  EXPECT_EQ(bench.emulator().sessions_closed(), 1);
  EXPECT_EQ(bench.emulator().sessions_open(), 0);
  EXPECT_EQ(std::count(bench.core().callLog->begin(), bench.core().callLog->end(), "memory.BeforeCloseSession"), 1);
  EXPECT_EQ(bench.TraceCount("CALYRA: Before Exit Boot event finish"), 1u);
}

TEST(DriverLifecycleTest, SmbiosInstalledLaterGetsTheRecordThen) {
  BootBench bench(WithHandlers(CALYRA_AUTH_BASIC, SmbiosPresence::kLater));
  ASSERT_TRUE(bench.started());
  ASSERT_EQ(bench.PowerOn(), EFI_SUCCESS);
  bench.machine().ConnectAll();
  CalyraInstanceData *instance = bench.Instance();
  ASSERT_NE(instance, nullptr);
  EXPECT_NE(instance->SmbiosNotifyEvent, nullptr);
  EXPECT_EQ(bench.TraceCount("CALYRA: CreateSmbiosTable42 - Not Found"), 1u);

  bench.core().smbios->Install();
  EXPECT_EQ(instance->SmbiosNotifyEvent, nullptr);
  EXPECT_EQ(bench.core().smbios->RecordsOfType(42).size(), 1u);
  EXPECT_EQ(bench.TraceCount("CALYRA: CreateSmbiosTable42 - Success"), 1u);
}

TEST(DriverLifecycleTest, SmbiosPresentAtStartIsFilledDuringStart) {
  BootBench bench(WithHandlers(CALYRA_AUTH_BASIC));
  ASSERT_TRUE(bench.started());
  ASSERT_EQ(bench.PowerOn(), EFI_SUCCESS);
  bench.machine().ConnectAll();
  CalyraInstanceData *instance = bench.Instance();
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->SmbiosNotifyEvent, nullptr);
  EXPECT_EQ(bench.core().smbios->RecordsOfType(42).size(), 1u);
}

// Controller selection before anything is bound: what each kind of
// controller is told, and what the trace says about it.
TEST(DriverLifecycleTest, SupportedRefusesControllersThatAreNotTheBmcs) {
  BootBenchOptions options;
  options.core.pciNic = true;
  BootBench bench(options);
  ASSERT_TRUE(bench.started());
  ASSERT_EQ(bench.PowerOn(), EFI_SUCCESS);
  calyra::test::UsbNicFakeConfig other;
  other.vendorId = 0x0BDA;
  other.productId = 0x8153;
  auto fake = std::make_unique<calyra::test::UsbNicFake>(other);
  EFI_HANDLE otherUsb = nullptr;
  auto *raw = fake.get();
  bench.machine().AddDevice(std::move(fake));
  otherUsb = raw->handle();

  struct Case {
    const char *what;
    EFI_HANDLE controller;
    EFI_STATUS status;
    const char *message;
  };
  const Case cases[] = {
      {"pci", bench.core().pciNic->nic_handle(), EFI_UNSUPPORTED, "CALYRA: Filtered NOT Usb device\n"},
      {"other usb", otherUsb, EFI_UNSUPPORTED, "CALYRA: Non ORVIK BMC\n"},
      {"no rest", bench.board().usbDevice, EFI_UNSUPPORTED, nullptr},
      {"bmc", bench.board().controller, EFI_SUCCESS, "CALYRA: Did not find Redfish Guid\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = bench.trace().lines().size();
    EXPECT_EQ(CalyraDriverSupported(&gCalyraDriverBinding, c.controller, nullptr), c.status);
    if (c.message) {
      ASSERT_EQ(bench.trace().lines().size(), before + 1);
      EXPECT_EQ(bench.trace().lines().back().text, c.message);
    }
  }
}

TEST(DriverLifecycleTest, SecondControllerIsRefusedSilentlyWhileOneIsServed) {
  BootBench bench(WithHandlers(CALYRA_AUTH_BASIC));
  ASSERT_TRUE(bench.started());
  ASSERT_EQ(bench.PowerOn(), EFI_SUCCESS);
  bench.machine().ConnectAll();
  ASSERT_NE(bench.Instance(), nullptr);

  auto twin = std::make_unique<calyra::test::UsbNicFake>(calyra::test::UsbNicFakeConfig{});
  auto *raw = twin.get();
  bench.machine().AddDevice(std::move(twin));
  size_t before = bench.trace().lines().size();
  EXPECT_EQ(CalyraDriverSupported(&gCalyraDriverBinding, raw->handle(), nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(bench.trace().lines().size(), before);
}

// After the BMC resets, its USB device goes and comes back: the driver lets
// go of it and takes no controller again this boot. The BMC that reset no
// longer answers for the old session, so Stop's DELETE fails to send; the
// session is dropped all the same, token and all.
TEST(DriverLifecycleTest, ReenumeratedBmcDeviceIsRefusedAfterReset) {
  BootBench bench(WithHandlers(CALYRA_AUTH_SESSION));
  ASSERT_TRUE(bench.started());
  ASSERT_EQ(bench.PowerOn(), EFI_SUCCESS);
  calyra::test::PoolSecretWatch watch(bench.machine());
  bench.machine().ConnectAll();
  ASSERT_NE(bench.Instance(), nullptr);
  watch.Watch(bench.Instance()->SessionToken);

  bench.emulator().stop();  // the BMC is resetting
  auto again = ReenumerateUsbDevice(bench.machine(), {bench.board().usbDevice, bench.board().controller});
  ASSERT_EQ(again.status, EFI_SUCCESS) << bench.trace().Dump();
  EXPECT_EQ(bench.Instance(), nullptr);
  EXPECT_EQ(bench.TraceCount("CALYRA: Close BMC session error"), 1u);
  EXPECT_TRUE(bench.core().smbios->RecordsOfType(42).empty());
  EXPECT_EQ(watch.Findings(), std::vector<std::string>{});

  bench.machine().ConnectAll();
  EXPECT_EQ(bench.Instance(), nullptr);
  EXPECT_GE(bench.TraceCount("CALYRA: BMC reset happened\n"), 1u);
  EXPECT_TRUE(bench.BlocksSinceDriverLoad().empty()) << bench.machine().pool().LeakReport();
}

TEST(DriverLifecycleTest, StopRefusedWhileARequestIsInProgress) {
  BootBench bench(WithHandlers(CALYRA_AUTH_SESSION));
  ASSERT_TRUE(bench.started());
  ASSERT_EQ(bench.PowerOn(), EFI_SUCCESS);
  bench.machine().ConnectAll();
  CalyraInstanceData *instance = bench.Instance();
  ASSERT_NE(instance, nullptr);
  EFI_HANDLE child = instance->ChildHandle;

  instance->RequestInProgress = 1;
  EXPECT_EQ(CalyraDriverStop(&gCalyraDriverBinding, bench.board().controller, 1, &child), EFI_DEVICE_ERROR);
  EXPECT_EQ(bench.TraceCount("CALYRA: Work In Progress. Cannot close protocol now.\n"), 1u);
  EXPECT_EQ(bench.Instance(), instance);
  EXPECT_EQ(bench.emulator().sessions_open(), 1);
  EXPECT_EQ(bench.core().smbios->RecordsOfType(42).size(), 1u);

  // The controller cannot go while its child still holds the REST protocol.
  EXPECT_EQ(CalyraDriverStop(&gCalyraDriverBinding, bench.board().controller, 0, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(bench.TraceCount("CALYRA: PartitionDriverBindingStop: Still has child.\n"), 1u);

  // A Stop already under way makes another one for the same child a no-op.
  instance->RequestInProgress = 0;
  instance->Stopping = TRUE;
  EXPECT_EQ(CalyraDriverStop(&gCalyraDriverBinding, bench.board().controller, 1, &child), EFI_SUCCESS);
  EXPECT_EQ(bench.Instance(), instance);
  instance->Stopping = FALSE;

  ASSERT_EQ(bench.Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(bench.Instance(), nullptr);
  EXPECT_EQ(bench.emulator().sessions_open(), 0);
  EXPECT_TRUE(bench.BlocksSinceDriverLoad().empty()) << bench.machine().pool().LeakReport();
}

// A BMC that cannot be reached: Start fails and frees its record, but keeps
// the controller's REST protocol, so Supported now answers that open's error.
TEST(DriverLifecycleTest, FailedStartKeepsTheControllerOpen) {
  BootBenchOptions options;
  options.unreachableBmc = true;
  BootBench bench(options);
  ASSERT_TRUE(bench.started());
  ASSERT_EQ(bench.PowerOn(), EFI_SUCCESS);
  bench.machine().ConnectAll();
  EXPECT_EQ(bench.Instance(), nullptr);
  EXPECT_GE(bench.TraceCount("CALYRA: Exit CalyraDriverStart with Error"), 1u);
  EXPECT_EQ(CalyraDriverSupported(&gCalyraDriverBinding, bench.board().controller, nullptr), EFI_ALREADY_STARTED);
  ASSERT_EQ(bench.Disconnect(), EFI_SUCCESS);
  EXPECT_TRUE(bench.BlocksSinceDriverLoad().empty()) << bench.machine().pool().LeakReport();
}

// Stop with no children cannot tell whether a child still uses the
// controller when the list of its opens cannot be made: it keeps the
// controller rather than release it under a child.
TEST(DriverLifecycleTest, ReleaseWithoutTheOpenListKeepsTheController) {
  BootBenchOptions options;
  options.unreachableBmc = true;
  BootBench bench(options);
  ASSERT_TRUE(bench.started());
  ASSERT_EQ(bench.PowerOn(), EFI_SUCCESS);
  bench.machine().ConnectAll();
  ASSERT_EQ(bench.Instance(), nullptr);
  // The list is the one block Stop allocates.
  bench.machine().pool().FailAllocationAt(1);
  EXPECT_EQ(CalyraDriverStop(&gCalyraDriverBinding, bench.board().controller, 0, nullptr), EFI_OUT_OF_RESOURCES);
  bench.machine().pool().FailAllocationAt(0);
  EXPECT_EQ(CalyraDriverSupported(&gCalyraDriverBinding, bench.board().controller, nullptr), EFI_ALREADY_STARTED);
  ASSERT_EQ(bench.Disconnect(), EFI_SUCCESS);
  EXPECT_TRUE(bench.BlocksSinceDriverLoad().empty()) << bench.machine().pool().LeakReport();
}

// The close callback acts only for the controller it was armed for, and only
// while the driver serves one.
TEST(DriverLifecycleTest, CloseCallbackIgnoresOtherControllersAndMissingProtocol) {
  BootBench bench(WithHandlers(CALYRA_AUTH_SESSION));
  ASSERT_TRUE(bench.started());
  ASSERT_EQ(bench.PowerOn(), EFI_SUCCESS);
  bench.machine().ConnectAll();
  CalyraInstanceData *instance = bench.Instance();
  ASSERT_NE(instance, nullptr);
  bench.core().callLog->clear();

  BeforeExitBootServicesNotify(nullptr, bench.board().usbDevice);
  EXPECT_EQ(bench.TraceCount("CALYRA: NIC not connected to BMC\n"), 1u);
  EXPECT_NE(instance->ExitBootServicesEvent, nullptr);
  EXPECT_NE(instance->PlatformCloseEvent, nullptr);
  EXPECT_TRUE(bench.core().callLog->empty());
  EXPECT_EQ(bench.emulator().sessions_open(), 1);

  ASSERT_EQ(bench.Disconnect(), EFI_SUCCESS);
  BeforeExitBootServicesNotify(nullptr, bench.board().controller);
  EXPECT_EQ(bench.TraceCount("CALYRA: Failed to locate Calyra protocol - Not Found\n"), 1u);
  EXPECT_TRUE(bench.core().callLog->empty());
}

}  // namespace
