// Header lists: a fixed number of slots, each owning its name and value.
#include "OrvikRedfishLib.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"

namespace {

CHAR8 *CopyText(CONST CHAR8 *Text) {
  UINTN Size = AsciiStrLen(Text) + 1;
  return static_cast<CHAR8 *>(AllocateCopyPool(Size, Text));
}

CHAR8 *ZeroFilledCopy(CONST CHAR8 *Text) {
  UINTN Length = AsciiStrLen(Text);
  auto *Copy = static_cast<CHAR8 *>(AllocateZeroPool(Length + 1));
  if (Copy != NULL) CopyMem(Copy, Text, Length);
  return Copy;
}

// Values of these headers are credentials: their bytes are overwritten
// before the block goes back to the pool, so a token or a Basic value never
// lies readable in freed memory that the operating system inherits.
constexpr CONST CHAR8 *kCredentialHeaders[] = {"Authorization", "X-Auth-Token"};

bool HoldsCredential(CONST EFI_HTTP_HEADER *Slot) {
  if (Slot->FieldName == NULL || Slot->FieldValue == NULL) return false;
  for (CONST CHAR8 *Name : kCredentialHeaders) {
    if (AsciiStriCmp(Slot->FieldName, Name) == 0) return true;
  }
  return false;
}

void ReleaseValue(EFI_HTTP_HEADER *Slot) {
  if (HoldsCredential(Slot)) ZeroMem(Slot->FieldValue, AsciiStrLen(Slot->FieldValue));
  FreePool(Slot->FieldValue);
  Slot->FieldValue = NULL;
}

void ClearSlot(EFI_HTTP_HEADER *Slot) {
  ReleaseValue(Slot);
  FreePool(Slot->FieldName);
  Slot->FieldName = NULL;
}

}  // namespace

EFI_STATUS EFIAPI HttpHeadersAllocate(IN OUT HttpHeaderList *List) {
  if (List == NULL || List->Count == 0) return EFI_INVALID_PARAMETER;
  // Count * slot size cannot wrap for any array the pool could hand out.
  if (List->Count > ~(UINTN)0 / sizeof(EFI_HTTP_HEADER)) return EFI_OUT_OF_RESOURCES;
  List->Headers = static_cast<EFI_HTTP_HEADER *>(AllocateZeroPool(List->Count * sizeof(EFI_HTTP_HEADER)));
  return List->Headers != NULL ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI HttpHeaderSet(IN OUT HttpHeaderList *List, IN CONST CHAR8 *Name, IN CONST CHAR8 *Value) {
  if (List == NULL || Name == NULL || Value == NULL || (List->Count != 0 && List->Headers == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  if (List->Count == 0) return EFI_OUT_OF_RESOURCES;

  EFI_HTTP_HEADER *Slot = NULL;
  for (UINTN i = 0; i < List->Count; ++i) {
    EFI_HTTP_HEADER *s = &List->Headers[i];
    if (s->FieldName == NULL || AsciiStriCmp(s->FieldName, Name) == 0) {
      Slot = s;
      break;
    }
  }
  if (Slot == NULL) return EFI_OUT_OF_RESOURCES;

  if (Slot->FieldName == NULL) {
    Slot->FieldName = CopyText(Name);
    if (Slot->FieldName == NULL) return EFI_OUT_OF_RESOURCES;
  }
  ReleaseValue(Slot);
  Slot->FieldValue = CopyText(Value);
  if (Slot->FieldValue == NULL) {
    // A name without a value would go out as an empty header; drop both.
    ClearSlot(Slot);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_HTTP_HEADER *EFIAPI HttpHeaderFind(IN CONST HttpHeaderList *List, IN CONST CHAR8 *Name) {
  if (List == NULL || Name == NULL || List->Count == 0 || List->Headers == NULL) return NULL;
  for (UINTN i = 0; i < List->Count; ++i) {
    EFI_HTTP_HEADER *s = &List->Headers[i];
    if (s->FieldName != NULL && AsciiStriCmp(s->FieldName, Name) == 0) return s;
  }
  return NULL;
}

EFI_STATUS EFIAPI HttpHeadersCopy(IN OUT HttpHeaderList *Destination, IN CONST HttpHeaderList *Source) {
  if (Source != NULL && Source->Count == 0) return EFI_SUCCESS;
  if (Destination == NULL || Source == NULL || Source->Count > Destination->Count || Source->Headers == NULL ||
      Destination->Headers == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN i = 0; i < Source->Count; ++i) {
    EFI_HTTP_HEADER *To = &Destination->Headers[i];
    CONST EFI_HTTP_HEADER *From = &Source->Headers[i];
    ClearSlot(To);
    if (From->FieldName == NULL) continue;  // an empty slot stays empty
    To->FieldName = ZeroFilledCopy(From->FieldName);
    To->FieldValue = From->FieldValue != NULL ? ZeroFilledCopy(From->FieldValue) : NULL;
    if (To->FieldName == NULL || (From->FieldValue != NULL && To->FieldValue == NULL)) {
      ClearSlot(To);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  return EFI_SUCCESS;
}

VOID EFIAPI HttpHeadersFree(IN OUT HttpHeaderList *List) {
  if (List == NULL || List->Headers == NULL) return;
  for (UINTN i = 0; i < List->Count; ++i) ClearSlot(&List->Headers[i]);
  FreePool(List->Headers);
}
