// Pool memory: always boot-services data. The caller frees with FreePool.
#pragma once
#include "../Uefi.h"

VOID *EFIAPI AllocatePool(IN UINTN AllocationSize);
VOID *EFIAPI AllocateZeroPool(IN UINTN AllocationSize);
VOID *EFIAPI AllocateCopyPool(IN UINTN AllocationSize, IN CONST VOID *Buffer);
VOID EFIAPI FreePool(IN VOID *Buffer);
