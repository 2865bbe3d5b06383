// The Type 42 record: its bytes, its length limit, its life in the SMBIOS
// table, and what Debian's dmidecode makes of the table dump.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CalyraCore.h"
#include "Machine.h"
#include "PciNicDevice.h"
#include "SmbiosDevice.h"
#include "BootBench.h"
#include "Dmidecode.h"
#include "UsbNicFake.h"

namespace {

using calyra::host::Machine;
using calyra::host::PciNicDevice;
using calyra::host::SmbiosDevice;
using calyra::test::UsbNicFake;
using calyra::test::UsbNicFakeConfig;

// Builds the Type 42 record from a driver record and a fake network device, then checks it byte by
// byte, through the SMBIOS table and through dmidecode. CreateSmbiosTable42 reads the device
// behind ControllerHandle and the addresses in the record, adds the structure and stores the
// assigned handle in SmbiosHandle; DeleteSmbiosTable42 takes it out again. A test therefore sets
// ControllerHandle and any changed address before Create. The closing tests cover the fake table's
// own handle assignment, on which the others rely, and a machine without an SMBIOS protocol.
constexpr EFI_GUID kServiceUuid = {0x8E1A3F52, 0x0C4D, 0x4B7A, {0x9A, 0x61, 0x2F, 0x3C, 0x55, 0xD0, 0x10, 0x7E}};

class SmbiosRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.MakeCurrent();
    // The machine takes ownership of the device, so a raw pointer is kept to look into the table
    // and its call counters later.
    auto smbios = std::make_unique<SmbiosDevice>(true);
    smbios_ = smbios.get();
    machine_.AddDevice(std::move(smbios));
    instance_.Signature = CALYRA_INSTANCE_SIGNATURE;
    instance_.HostIpAssignmentType = CALYRA_HOST_IP_STATIC;
    instance_.HostIpAddress = {{169, 254, 0, 18}};
    instance_.HostIpMask = {{255, 255, 0, 0}};
    instance_.BmcIpAddress = {{169, 254, 0, 17}};
    instance_.BmcIpMask = {{255, 255, 0, 0}};
    instance_.BmcPort = 443;
    instance_.ServiceUuid = kServiceUuid;
  }

  EFI_HANDLE AddUsbNic(std::u16string serial) {
    UsbNicFakeConfig config;
    config.serial = std::move(serial);
    config.usbPort = nextUsbPort_++;  // distinct paths, so each NIC finds its own USB I/O
    auto nic = std::make_unique<UsbNicFake>(config);
    EFI_HANDLE handle = nullptr;
    // The pointer is taken before the move empties nic, and the handle is read through it once the
    // device is part of the machine.
    UsbNicFake *raw = nic.get();
    machine_.AddDevice(std::move(nic));
    handle = raw->handle();
    return handle;
  }

  EFI_HANDLE AddPciNic() {
    calyra::host::PciNicConfig config;
    config.vendorId = 0x8086;
    config.deviceId = 0x1533;
    config.subsystemVendorId = 0x15D9;
    config.subsystemId = 0x1A2B;
    auto nic = std::make_unique<PciNicDevice>(config);
    PciNicDevice *raw = nic.get();
    machine_.AddDevice(std::move(nic));
    return raw->nic_handle();
  }

  // Reports any count other than one, but returns an empty vector when there is no record, so that
  // this helper itself does not index into nothing.
  std::vector<uint8_t> OnlyType42() {
    auto records = smbios_->RecordsOfType(42);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? std::vector<uint8_t>{} : records[0];
  }

  std::string Dmidecode() { return calyra::test::DecodeType42(*smbios_); }

  Machine machine_;
  SmbiosDevice *smbios_ = nullptr;
  // A plain member rather than a pool block: nothing has to free it, and any live pool block after
  // a call was left by the call itself.
  CalyraInstanceData instance_{};
  uint8_t nextUsbPort_ = 1;
};

// Address fields are 16 bytes wide whatever the format, so an IPv4 address fills the first four
// and zeros fill the other twelve.
void AppendIp(std::vector<uint8_t> &v, std::initializer_list<uint8_t> ip) {
  v.insert(v.end(), ip);
  v.insert(v.end(), 12, 0);
}

// The protocol record's fields from the service UUID to the service's mask:
// the fixture's static host address and the BMC's, both IPv4 in /16.
void AppendServiceAndAddresses(std::vector<uint8_t> &v) {
  const auto *uuid = reinterpret_cast<const uint8_t *>(&kServiceUuid);
  v.insert(v.end(), uuid, uuid + 16);
  v.insert(v.end(), {1, 1});
  AppendIp(v, {169, 254, 0, 18});
  AppendIp(v, {255, 255, 0, 0});
  v.insert(v.end(), {1, 1});
  AppendIp(v, {169, 254, 0, 17});
  AppendIp(v, {255, 255, 0, 0});
}

TEST_F(SmbiosRecordTest, UsbRecordWithThreeCharacterSerialMatchesGoldenBytes) {
  instance_.ControllerHandle = AddUsbNic(u"A1Z");
  ASSERT_EQ(CreateSmbiosTable42(&instance_), EFI_SUCCESS);

  std::vector<uint8_t> expected = {0x2A, 115, 0, 0, 0x40, 15,                                // header, handle patched below
                                   0x02, 0xA1, 0x3C, 0x01, 0x42, 10, 0x03,                   // USB ids, serial descriptor
                                   'A', 0, '1', 0, 'Z', 0, 0, 0,                             // serial with its NUL
                                   1, 0x04, 91};                                             // one Redfish-over-IP record
  AppendServiceAndAddresses(expected);
  expected.insert(expected.end(), {0xBB, 0x01, 0, 0, 0, 0, 0, 0, 0});
  expected[2] = static_cast<uint8_t>(instance_.SmbiosHandle);
  expected[3] = static_cast<uint8_t>(instance_.SmbiosHandle >> 8);

  EXPECT_EQ(OnlyType42(), expected);
  EXPECT_NE(instance_.SmbiosHandle, SMBIOS_HANDLE_PI_RESERVED);
}

// Length, device-data length and the serial descriptor's bLength follow the
// serial; 72 characters is the longest that keeps Length below 0xFF.
TEST_F(SmbiosRecordTest, LengthFollowsSerialUpToTheOneByteLimit) {
  struct Case {
    size_t serialChars;
    uint8_t length;
    uint8_t deviceData;
    uint8_t bLength;
  };
  // The descriptor takes 2 bytes plus two per character including the NUL: 72 characters give 2 +
  // 146 = 148, device data 5 + 148 = 153 and Length 100 + 153 = 253. An empty serial is the
  // exception, since it gets no NUL and its descriptor is just the 2 header bytes.
  const Case cases[] = {{0, 107, 7, 2}, {3, 115, 15, 10}, {72, 253, 153, 148}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.serialChars);
    instance_.ControllerHandle = AddUsbNic(std::u16string(c.serialChars, u'7'));
    ASSERT_EQ(CreateSmbiosTable42(&instance_), EFI_SUCCESS);
    auto records = smbios_->RecordsOfType(42);
    ASSERT_FALSE(records.empty());
    const auto &r = records.back();
    EXPECT_EQ(r[1], c.length);
    EXPECT_EQ(r[5], c.deviceData);
    EXPECT_EQ(r[11], c.bLength);
    EXPECT_EQ(r[12], 0x03);
    // The stored record is two bytes longer than Length says, because the double NUL that ends a
    // structure without strings is not counted.
    EXPECT_EQ(r.size(), size_t(c.length) + 2);
    ASSERT_EQ(DeleteSmbiosTable42(&instance_), EFI_SUCCESS);
  }
}

TEST_F(SmbiosRecordTest, SerialTooLongForLengthIsRefusedWithoutRecord) {
  // One character more than the limit makes Length 100 + 155 = 255, which is 0xFF and no longer
  // accepted.
  instance_.ControllerHandle = AddUsbNic(std::u16string(73, u'7'));
  EXPECT_EQ(CreateSmbiosTable42(&instance_), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(smbios_->add_calls(), 0u);
  // The record started with handle 0, so Create itself has set the reserved value on this path.
  EXPECT_EQ(instance_.SmbiosHandle, SMBIOS_HANDLE_PI_RESERVED);
  // Nothing was added, so Stop removes nothing.
  EXPECT_EQ(DeleteSmbiosTable42(&instance_), EFI_NOT_STARTED);
  EXPECT_EQ(smbios_->remove_calls(), 0u);
  EXPECT_EQ(machine_.pool().stats().liveBlocks, 0u) << machine_.pool().LeakReport();
}

TEST_F(SmbiosRecordTest, PciRecordCarriesConfigurationWords) {
  instance_.ControllerHandle = AddPciNic();
  ASSERT_EQ(CreateSmbiosTable42(&instance_), EFI_SUCCESS);
  auto r = OnlyType42();
  ASSERT_EQ(r.size(), 111u);
  EXPECT_EQ(r[1], 109);
  EXPECT_EQ(r[5], 9);
  const std::vector<uint8_t> device(r.begin() + 6, r.begin() + 15);
  // After the type byte 0x03 come four 16-bit words, each low byte first: 0x8086 becomes 86 80 and
  // subsystem id 0x1A2B becomes 2B 1A.
  EXPECT_EQ(device, (std::vector<uint8_t>{0x03, 0x86, 0x80, 0x33, 0x15, 0xD9, 0x15, 0x2B, 0x1A}));
  EXPECT_EQ(r[15], 1);
  EXPECT_EQ(r[16], 0x04);
}

TEST_F(SmbiosRecordTest, DhcpHostAndUnsetServiceArePublishedAsTheyAre) {
  instance_.ControllerHandle = AddUsbNic(u"");
  instance_.HostIpAssignmentType = CALYRA_HOST_IP_DHCP;
  instance_.BmcIpAddress = {{0, 0, 0, 0}};
  instance_.BmcPort = 0xFFFF;
  ASSERT_EQ(CreateSmbiosTable42(&instance_), EFI_SUCCESS);
  auto r = OnlyType42();
  // Position of the record count: 6 bytes up to the device data plus 7 of device data for an empty
  // serial. From there the host assignment type is at 19, the host address at 21, the service
  // address at 55 and the port at 87.
  const size_t p = 6 + 7;
  EXPECT_EQ(r[p + 19], CALYRA_HOST_IP_DHCP);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + p + 21, r.begin() + p + 25), (std::vector<uint8_t>{169, 254, 0, 18}));
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + p + 55, r.begin() + p + 59), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(r[p + 87], 0xFF);
  EXPECT_EQ(r[p + 88], 0xFF);
}

TEST_F(SmbiosRecordTest, DeleteRemovesTheAddedRecordOnly) {
  instance_.ControllerHandle = AddUsbNic(u"X");
  ASSERT_EQ(CreateSmbiosTable42(&instance_), EFI_SUCCESS);
  EXPECT_EQ(DeleteSmbiosTable42(&instance_), EFI_SUCCESS);
  EXPECT_TRUE(smbios_->RecordsOfType(42).empty());
  EXPECT_TRUE(machine_.trace().Contains("CALYRA: DeleteSmbiosTable42 Status - Success"));
}

// A producer that hands out the lowest free handle gives the first record 0;
// that record is still removed.
TEST_F(SmbiosRecordTest, RecordOnHandleZeroIsRemoved) {
  smbios_->AssignHandlesFrom(0);
  instance_.ControllerHandle = AddUsbNic(u"X");
  ASSERT_EQ(CreateSmbiosTable42(&instance_), EFI_SUCCESS);
  // Zero is a valid handle here, while NoSmbiosProtocolLeavesHandleUntouched shows a 0 with no
  // record behind it. Delete must therefore not judge by a zero handle whether there is something
  // to remove.
  ASSERT_EQ(instance_.SmbiosHandle, 0);
  EXPECT_EQ(DeleteSmbiosTable42(&instance_), EFI_SUCCESS);
  EXPECT_TRUE(smbios_->RecordsOfType(42).empty());
  EXPECT_EQ(smbios_->remove_calls(), 1u);
  // Removed once: a second Delete has nothing to remove.
  EXPECT_EQ(DeleteSmbiosTable42(&instance_), EFI_NOT_STARTED);
  EXPECT_EQ(smbios_->remove_calls(), 1u);
}

// The fake's handle assignment: from 0x0100 by default, from any start when
// asked, skipping handles in use, never into the reserved top range.
TEST(SmbiosDeviceTest, AssignsHandlesFromTheChosenStart) {
  Machine machine;
  machine.MakeCurrent();
  auto owned = std::make_unique<SmbiosDevice>(true);
  SmbiosDevice *smbios = owned.get();
  machine.AddDevice(std::move(owned));
  EFI_SMBIOS_PROTOCOL *protocol = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, nullptr, reinterpret_cast<VOID **>(&protocol)), EFI_SUCCESS);
  std::vector<uint8_t> structure = {1, 4, 0, 0, 0, 0};  // a bare Type 1 header and its terminator
  // Add reads the wanted handle from the same variable into which it writes the assigned one, so
  // it has to be set before every call. The reserved value asks the table to choose.
  auto add = [&](EFI_SMBIOS_HANDLE handle, EFI_SMBIOS_HANDLE *out) {
    *out = handle;
    return protocol->Add(protocol, nullptr, out, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(structure.data()));
  };
  EFI_SMBIOS_HANDLE h = 0;
  ASSERT_EQ(add(SMBIOS_HANDLE_PI_RESERVED, &h), EFI_SUCCESS);
  EXPECT_EQ(h, 0x0100);

  smbios->AssignHandlesFrom(0);
  ASSERT_EQ(add(1, &h), EFI_SUCCESS);  // taken by hand, so assignment skips it
  ASSERT_EQ(add(SMBIOS_HANDLE_PI_RESERVED, &h), EFI_SUCCESS);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(smbios->records().at(0)[2], 0);  // the stored copy carries its handle
  // 0 was just assigned and 1 was taken by hand, which leaves 2 as the next free handle.
  ASSERT_EQ(add(SMBIOS_HANDLE_PI_RESERVED, &h), EFI_SUCCESS);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(add(0, &h), EFI_ALREADY_STARTED);

  EFI_SMBIOS_HANDLE next = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  ASSERT_EQ(protocol->GetNext(protocol, &next, nullptr, &record, nullptr), EFI_SUCCESS);
  // Starting from the reserved value gives the first record of the walk. It is handle 0, although
  // 0x0100 and 1 were added earlier, so the walk does not follow the order of adding.
  EXPECT_EQ(next, 0);
  EXPECT_EQ(protocol->Remove(protocol, 0), EFI_SUCCESS);
  EXPECT_EQ(protocol->Remove(protocol, 0), EFI_INVALID_PARAMETER);

  smbios->AssignHandlesFrom(0xFEFE);
  ASSERT_EQ(add(SMBIOS_HANDLE_PI_RESERVED, &h), EFI_SUCCESS);
  EXPECT_EQ(h, 0xFEFE);
  // 0xFEFE was the last handle the fake gives out. Assignment does not wrap round to the start,
  // even though handle 0 has been free again since its removal above.
  EXPECT_EQ(add(SMBIOS_HANDLE_PI_RESERVED, &h), EFI_OUT_OF_RESOURCES);
}

TEST(SmbiosRecordAbsentTest, NoSmbiosProtocolLeavesHandleUntouched) {
  Machine machine;
  machine.MakeCurrent();
  CalyraInstanceData instance{};
  instance.Signature = CALYRA_INSTANCE_SIGNATURE;
  EXPECT_EQ(CreateSmbiosTable42(&instance), EFI_NOT_FOUND);
  // Without the protocol Create returns before it writes to the record, in contrast to the refused
  // serial, which leaves the reserved value.
  EXPECT_EQ(instance.SmbiosHandle, 0);
  EXPECT_EQ(DeleteSmbiosTable42(&instance), EFI_NOT_STARTED);
}

TEST_F(SmbiosRecordTest, DmidecodeDecodesUsbRecord) {
  instance_.ControllerHandle = AddUsbNic(u"BMC0042");
  ASSERT_EQ(CreateSmbiosTable42(&instance_), EFI_SUCCESS);
  std::string out = Dmidecode();
  // The texts are dmidecode's own wording, so they check that an independent reader finds every
  // field where the driver put it. The vendor id bytes A1 3C, for example, have to come out as
  // 0x3ca1.
  for (const char *want : {"Management Controller Host Interface", "Host Interface Type: Network", "Device Type: USB",
                           "idVendor: 0x3ca1", "idProduct: 0x4201", "Protocol ID: 04 (Redfish over IP)",
                           "Service UUID: 8e1a3f52-0c4d-4b7a-9a61-2f3c55d0107e", "Host IP Assignment Type: Static",
                           "IPv4 Address: 169.254.0.18", "IPv4 Mask: 255.255.0.0",
                           "IPv4 Redfish Service Address: 169.254.0.17", "IPv4 Redfish Service Mask: 255.255.0.0",
                           "Redfish Service Port: 443"}) {
    EXPECT_NE(out.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << out;
  }
  // Guards against a field that dmidecode can locate but whose value it rejects, which the
  // searches above would not necessarily notice.
  EXPECT_EQ(out.find("Invalid"), std::string::npos) << out;
}

TEST_F(SmbiosRecordTest, DmidecodeDecodesPciRecord) {
  instance_.ControllerHandle = AddPciNic();
  ASSERT_EQ(CreateSmbiosTable42(&instance_), EFI_SUCCESS);
  std::string out = Dmidecode();
  // The four ids differ from each other, so a swapped pair or a wrong byte order would show up as
  // a text that is not found.
  for (const char *want : {"Device Type: PCI/PCIe", "VendorID: 0x8086", "DeviceID: 0x1533", "SubVendorID: 0x15d9",
                           "SubDeviceID: 0x1a2b", "Protocol ID: 04 (Redfish over IP)",
                           "IPv4 Redfish Service Address: 169.254.0.17", "Redfish Service Port: 443"}) {
    EXPECT_NE(out.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << out;
  }
}

// The DSP0270 v2 USB descriptor of a bootstrapping board: fixed lengths
// whatever the serial, the serial as string 1 when it is printable ASCII
// (else none, and the empty string set), the Type 38 record's handle or
// FFFFh, and the protocol part right behind the descriptor.
TEST_F(SmbiosRecordTest, UsbV2RecordFollowsSerialAndType38) {
  struct Case {
    const char *name;
    std::u16string serial;
    bool type38;
    uint8_t serialString;
    std::string strings;  // the string set, its terminator included
  } cases[] = {
      {"serial and Type 38", u"A1Z", true, 1, std::string("A1Z\0\0", 5)},
      {"no serial", u"", true, 0, std::string("\0\0", 2)},
      {"no Type 38 record", u"A1Z", false, 1, std::string("A1Z\0\0", 5)},
      {"serial not ASCII", u"A\u00e9Z", true, 0, std::string("\0\0", 2)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    machine.MakeCurrent();
    auto table = std::make_unique<SmbiosDevice>(true);
    SmbiosDevice *smbios = table.get();
    machine.AddDevice(std::move(table));
    if (c.type38) {
      ASSERT_TRUE(smbios->AddPlatformRecord(0x0026, {38, 4, 0, 0, 0, 0}));
    }
    UsbNicFakeConfig config;
    config.serial = c.serial;
    auto nic = std::make_unique<UsbNicFake>(config);
    UsbNicFake *raw = nic.get();
    machine.AddDevice(std::move(nic));
    CalyraInstanceData instance = instance_;
    instance.ControllerHandle = raw->handle();
    instance.CredentialBootstrap = TRUE;
    ASSERT_EQ(CreateSmbiosTable42(&instance), EFI_SUCCESS);
    auto records = smbios->RecordsOfType(42);
    ASSERT_EQ(records.size(), 1u);
    const std::vector<uint8_t> &r = records[0];

    std::vector<uint8_t> expected = {0x2A, 117, r[2], r[3], 0x40, 17,
                                     0x04, 17, 0xA1, 0x3C, 0x01, 0x42, c.serialString,
                                     0, 0, 0, 0, 0, 0,  // no Simple Network on this NIC: no MAC to read
                                     0x01, 0x00,        // credential bootstrapping via IPMI
                                     static_cast<uint8_t>(c.type38 ? 0x26 : 0xFF), static_cast<uint8_t>(c.type38 ? 0x00 : 0xFF),
                                     1, 0x04, 91};
    AppendServiceAndAddresses(expected);
    expected.insert(expected.end(), {0xBB, 0x01, 0, 0, 0, 0, 0});
    ASSERT_EQ(expected.size(), 117u);
    expected.insert(expected.end(), c.strings.begin(), c.strings.end());
    EXPECT_EQ(r, expected);
  }
  machine_.MakeCurrent();
}

// Debian's dmidecode does not decode device type 04h; what it must still do
// is take the record's lengths as right: walk to the protocol record and
// decode it, and report nothing invalid in the table.
TEST_F(SmbiosRecordTest, DmidecodeWalksPastTheV2Descriptor) {
  instance_.ControllerHandle = AddUsbNic(u"BMC0042");
  instance_.CredentialBootstrap = TRUE;
  ASSERT_EQ(CreateSmbiosTable42(&instance_), EFI_SUCCESS);
  std::string out = Dmidecode();
  for (const char *want : {"Management Controller Host Interface", "Host Interface Type: Network",
                           "Protocol ID: 04 (Redfish over IP)", "Service UUID: 8e1a3f52-0c4d-4b7a-9a61-2f3c55d0107e",
                           "IPv4 Address: 169.254.0.18", "IPv4 Redfish Service Address: 169.254.0.17",
                           "Redfish Service Port: 443"}) {
    EXPECT_NE(out.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << out;
  }
  EXPECT_EQ(out.find("Invalid"), std::string::npos) << out;
  EXPECT_EQ(out.find("idVendor"), std::string::npos) << "dmidecode learnt the v2 descriptor; decode it there:\n" << out;
}

// The host address is not the link check's to fail on: a driver whose host
// address could not be set still serves the BMC, but no Type 42 record tells
// the OS to use 0.0.0.0; one set asynchronously is waited for and published.
TEST(HostAddressRecordTest, AnUnsetHostAddressBindsButPublishesNoRecord) {
  struct Case {
    const char *name;
    EFI_IP4_CONFIG2_DATA_TYPE fail;
    uint32_t delayMs;
    bool record;
  } cases[] = {
      {"the manual address refused", Ip4Config2DataTypeManualAddress, 0, false},
      {"the manual address taken later", Ip4Config2DataTypeMaximum, 400, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    calyra::test::BootBenchOptions options = calyra::test::WithHandlers(CALYRA_AUTH_BASIC);
    options.nic.policy = Ip4Config2PolicyDhcp;
    options.nic.failSetData = c.fail;
    options.nic.manualAddressDelayMs = c.delayMs;
    calyra::test::BootBench bench(options);
    ASSERT_TRUE(bench.started());
    ASSERT_EQ(bench.PowerOn(), EFI_SUCCESS);
    bench.machine().ConnectAll();
    ASSERT_NE(bench.Instance(), nullptr) << bench.trace().Dump();
    EXPECT_EQ(bench.core().smbios->RecordsOfType(42).size(), c.record ? 1u : 0u);
    EXPECT_EQ(bench.TraceCount("CALYRA: Host address on the BMC link not set, no Type 42 record"), c.record ? 0u : 1u);
    if (c.record) {
      EXPECT_NE(calyra::test::DecodeType42(*bench.core().smbios).find("IPv4 Address: 169.254.0.18"), std::string::npos);
    }
    ASSERT_EQ(bench.Disconnect(), EFI_SUCCESS);
    EXPECT_TRUE(bench.BlocksSinceDriverLoad().empty()) << bench.machine().pool().LeakReport();
  }
}

}  // namespace
