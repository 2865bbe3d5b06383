// Placeholder binding members until controller selection and start/stop land:
// the driver loads and registers its binding but binds to nothing.
#include "CalyraDriver.h"

EFI_STATUS EFIAPI CalyraDriverSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                        IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CalyraDriverStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                    IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CalyraDriverStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller, IN UINTN NumberOfChildren,
                                   IN EFI_HANDLE *ChildHandleBuffer OPTIONAL) {
  return EFI_UNSUPPORTED;
}
