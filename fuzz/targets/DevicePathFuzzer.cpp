// Device paths: the driver's test of a controller (the USB-node walk over the
// controller's path, then the USB device found along it) over arbitrary
// well-terminated paths, with a USB device at an arbitrary prefix.
#include "FuzzInstance.h"

namespace {

EFI_STATUS EFIAPI NoSend(EFI_REST_PROTOCOL *, EFI_HTTP_MESSAGE *, EFI_HTTP_MESSAGE *) { return EFI_DEVICE_ERROR; }
EFI_STATUS EFIAPI NoTime(EFI_REST_PROTOCOL *, EFI_TIME *) { return EFI_UNSUPPORTED; }

// The prefix of the path made of its first n nodes, closed by an end node.
std::vector<uint8_t> Prefix(const std::vector<uint8_t> &path, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t length = size_t(path[at + 2] | path[at + 3] << 8);
    if (path[at] == END_DEVICE_PATH_TYPE || length < 4) break;
    at += length;
  }
  std::vector<uint8_t> prefix(path.begin(), path.begin() + at);
  const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  prefix.insert(prefix.end(), end, end + 4);
  return prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Round round;
  fuzz::Reader in(data, size);
  static EFI_HANDLE image = [] {
    EFI_HANDLE h = nullptr;
    static EFI_DRIVER_BINDING_PROTOCOL *binding = &gCalyraDriverBinding;
    (void)gBS->InstallProtocolInterface(&h, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, binding);
    return h;
  }();
  gCalyraDriverBinding.ImageHandle = image;
  gCalyraDriverBinding.DriverBindingHandle = image;

  size_t usbAt = in.U8() % 10;
  fuzz::FuzzUsbIo usb;
  usb.Fill(in);
  std::vector<uint8_t> path = fuzz::BuildDevicePath(in);
  EFI_REST_PROTOCOL rest{NoSend, NoTime};
  fuzz::Handle controller(path);
  controller.Add(&gEfiRestProtocolGuid, &rest);
  std::unique_ptr<fuzz::Handle> device;
  if (usbAt < 9) {
    device = std::make_unique<fuzz::Handle>(Prefix(path, usbAt));
    device->Add(&gEfiUsbIoProtocolGuid, &usb.protocol);
  }

  (void)CalyraDriverSupported(&gCalyraDriverBinding, controller.get(), nullptr);
  (void)CalyraIsBmcUsbDevice(controller.get());
  EFI_HANDLE found = controller.get();
  (void)LocateDeviceHandleByProtocol(&found, &gEfiUsbIoProtocolGuid);
  return 0;
}
