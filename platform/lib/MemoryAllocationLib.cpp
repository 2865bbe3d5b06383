// Pool allocation through boot services; every block is boot-services data.
#include "Library/MemoryAllocationLib.h"

#include "Library/BaseMemoryLib.h"
#include "Library/UefiLib.h"

VOID *EFIAPI AllocatePool(IN UINTN AllocationSize) {
  VOID *Buffer = NULL;
  if (gBS == NULL || EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Buffer))) {
    return NULL;
  }
  return Buffer;
}

VOID *EFIAPI AllocateZeroPool(IN UINTN AllocationSize) {
  VOID *Buffer = AllocatePool(AllocationSize);
  if (Buffer != NULL) {
    ZeroMem(Buffer, AllocationSize);
  }
  return Buffer;
}

VOID *EFIAPI AllocateCopyPool(IN UINTN AllocationSize, IN CONST VOID *Source) {
  VOID *Buffer = AllocatePool(AllocationSize);
  if (Buffer != NULL) {
    CopyMem(Buffer, Source, AllocationSize);
  }
  return Buffer;
}

VOID EFIAPI FreePool(IN VOID *Buffer) {
  if (Buffer != NULL && gBS != NULL) {
    gBS->FreePool(Buffer);
  }
}
