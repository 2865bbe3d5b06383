/*
 * Looks up the GPIO protocol on each call, reads configuration word 0 of the pad and reduces its
 * RX state bit to 0 or 1, writing Level only on success.
 */
#include "HarlinAstLib.h"

#include "Library/UefiLib.h"
#include "Protocol/Gpio.h"

EFI_STATUS EFIAPI HarlinGetGpioInputLevel(IN UINT32 Pad, OUT UINT32 *Level) {
  if (Level == NULL) return EFI_INVALID_PARAMETER;
  CALYRA_GPIO_PROTOCOL *Gpio = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gCalyraGpioProtocolGuid, NULL, (VOID **)&Gpio);
  if (EFI_ERROR(Status) || Gpio == NULL) return EFI_NOT_FOUND;
  UINT32 Dw0 = 0;
  Status = Gpio->ReadPadConfig(Gpio, Pad, 0, &Dw0);
  if (EFI_ERROR(Status)) return Status;
  *Level = (Dw0 & CALYRA_GPIO_PAD_CONFIG_RX_STATE) != 0 ? 1 : 0;
  return EFI_SUCCESS;
}
