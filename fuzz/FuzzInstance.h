// The driver's instance record as Start leaves it before it talks to the BMC,
// and the device handles a target needs (a device path, a USB device).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "CalyraBmcCom.h"
#include "CalyraCore.h"
#include "FuzzSupport.h"
#include "Protocol/DevicePath.h"

namespace fuzz {

// Released through the driver's own release, so the round's leak check sees
// whatever the code under test left in it.
struct Instance {
  CalyraInstanceData *record;
  explicit Instance(FuzzRest *rest = nullptr) {
    record = static_cast<CalyraInstanceData *>(AllocateZeroPool(sizeof(CalyraInstanceData)));
    record->Signature = CALYRA_INSTANCE_SIGNATURE;
    record->ControllerRest = rest != nullptr ? &rest->protocol : nullptr;
    record->CalyraRestProtocol.SendReceive = CalyraRestSendReceive;
    AsciiStrCpyS(record->BmcIpText, sizeof(record->BmcIpText), "169.254.0.17");
    record->BmcPort = 443;
  }
  ~Instance() { CalyraFreeInstance(record); }
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;
  CalyraInstanceData *operator->() { return record; }
};

// A device path made of fuzz nodes: each node is a type, a subtype and a
// payload, its length field what the node really takes; the last node may
// carry a length below the header's (a malformed path the walk must stop
// at). The path always ends with an end node, as the core's do, in a block
// of exactly its bytes.
inline std::vector<uint8_t> BuildDevicePath(Reader &in, size_t maxNodes = 8) {
  std::vector<uint8_t> path;
  size_t nodes = in.U8() % (maxNodes + 1);
  for (size_t i = 0; i < nodes && in.left() > 0; ++i) {
    uint8_t type = in.U8();
    uint8_t subtype = in.U8();
    if (type == END_DEVICE_PATH_TYPE) type = MESSAGING_DEVICE_PATH;
    std::string payload = in.Bytes(in.U8() % 24);
    uint16_t length = uint16_t(4 + payload.size());
    path.push_back(type);
    path.push_back(subtype);
    path.push_back(uint8_t(length));
    path.push_back(uint8_t(length >> 8));
    path.insert(path.end(), payload.begin(), payload.end());
  }
  if (!path.empty() && (in.U8() & 0x7) == 0) {
    // The last node's length cut below the header: a zero-length node.
    size_t last = 0;
    for (size_t at = 0; at < path.size(); at += size_t(path[at + 2] | path[at + 3] << 8)) last = at;
    uint8_t bad = in.U8() % 4;
    path[last + 2] = bad;
    path[last + 3] = 0;
    path.resize(last + 4);
  }
  const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  path.insert(path.end(), end, end + 4);
  return path;
}

// A USB device answering descriptor requests with fuzz data: the string
// descriptor comes as a NUL-terminated pool string, as a USB stack gives it.
struct FuzzUsbIo {
  EFI_USB_IO_PROTOCOL protocol{};  // first: the C edge
  EFI_USB_DEVICE_DESCRIPTOR descriptor{};
  EFI_STATUS descriptorStatus = EFI_SUCCESS;
  EFI_STATUS stringStatus = EFI_SUCCESS;
  std::u16string serial;
  FuzzUsbIo() {
    protocol.UsbGetDeviceDescriptor = &FuzzUsbIo::GetDeviceDescriptor;
    protocol.UsbGetStringDescriptor = &FuzzUsbIo::GetStringDescriptor;
  }
  static EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
    auto *self = reinterpret_cast<FuzzUsbIo *>(This);
    if (EFI_ERROR(self->descriptorStatus)) return self->descriptorStatus;
    *Descriptor = self->descriptor;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16, UINT8, CHAR16 **String) {
    auto *self = reinterpret_cast<FuzzUsbIo *>(This);
    if (EFI_ERROR(self->stringStatus)) return self->stringStatus;
    *String = static_cast<CHAR16 *>(AllocateCopyPool((self->serial.size() + 1) * 2, self->serial.c_str()));
    return *String != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  void Fill(Reader &in) {
    descriptor.Length = 18;
    descriptor.DescriptorType = 1;
    descriptor.IdVendor = (in.U8() & 1) ? CALYRA_BMC_USB_VENDOR_ID : in.U16();
    descriptor.IdProduct = (in.U8() & 1) ? CALYRA_BMC_USB_PRODUCT_ID : in.U16();
    descriptor.StrSerialNumber = in.U8();
    uint8_t failures = in.U8();
    descriptorStatus = (failures & 0x0F) == 1 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    stringStatus = (failures & 0xF0) == 0x10 ? EFI_NOT_FOUND : EFI_SUCCESS;
    size_t chars = in.U8();
    for (size_t i = 0; i < chars && in.left() >= 2; ++i) {
      char16_t c = in.U16();
      if (c == 0) break;  // the stack's string ends at its first NUL
      serial.push_back(c);
    }
  }
};
static_assert(offsetof(FuzzUsbIo, protocol) == 0);

// A handle carrying a device path (in a malloc'd block of its exact size) and
// whatever protocols are added; uninstalled and freed at the end.
class Handle {
 public:
  explicit Handle(const std::vector<uint8_t> &path) : path_(static_cast<uint8_t *>(malloc(path.size()))) {
    memcpy(path_, path.data(), path.size());
    Add(&gEfiDevicePathProtocolGuid, path_);
  }
  ~Handle() {
    for (auto it = installed_.rbegin(); it != installed_.rend(); ++it) {
      if (EFI_ERROR(gBS->UninstallProtocolInterface(handle_, it->first, it->second))) Fail("uninstall refused");
    }
    free(path_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  void Add(EFI_GUID *guid, VOID *interface) {
    if (EFI_ERROR(gBS->InstallProtocolInterface(&handle_, guid, EFI_NATIVE_INTERFACE, interface))) Fail("install refused");
    installed_.emplace_back(guid, interface);
  }
  EFI_HANDLE get() const { return handle_; }

 private:
  EFI_HANDLE handle_ = nullptr;
  uint8_t *path_;
  std::vector<std::pair<EFI_GUID *, VOID *>> installed_;
};

}  // namespace fuzz
