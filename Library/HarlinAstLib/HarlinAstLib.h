// Board library: straps read through the chipset's GPIO service.
#pragma once
#include "Uefi.h"

// Input level (0 or 1) of a GPIO pad.
// EFI_INVALID_PARAMETER: not a pad of this chipset; EFI_UNSUPPORTED: the pad is
// not owned by the host; EFI_NOT_FOUND: the board has no GPIO service.
EFI_STATUS EFIAPI HarlinGetGpioInputLevel(IN UINT32 Pad, OUT UINT32 *Level);
