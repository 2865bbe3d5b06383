// Firmware volume: the driver reads one raw section of a file by name.
#pragma once
#include "../Uefi.h"

typedef UINT8 EFI_SECTION_TYPE;
#define EFI_SECTION_RAW 0x19

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
// *Buffer NULL on input: the volume allocates it from pool and the caller frees it.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *NameGuid,
                                                IN EFI_SECTION_TYPE SectionType, IN UINTN SectionInstance,
                                                IN OUT VOID **Buffer, IN OUT UINTN *BufferSize,
                                                OUT UINT32 *AuthenticationStatus);
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID *GetVolumeAttributes;
  VOID *SetVolumeAttributes;
  VOID *ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  VOID *WriteFile;
  VOID *GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID *GetInfo;
  VOID *SetInfo;
};
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
