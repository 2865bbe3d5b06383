// Members of CALYRA_PROTOCOL and the GetServiceTime pass-through of the
// driver's REST instance: what the driver learnt from the BMC, for other drivers.
#include "CalyraCore.h"

namespace {

// Pool copy for the caller, who frees it.
EFI_STATUS CopyLinkOut(CONST CHAR16 *Source, CHAR16 **Out) {
  // A URI or link that the record does not hold is therefore answered with EFI_INVALID_PARAMETER,
  // and *Out is left untouched.
  if (Source == NULL || Out == NULL) return EFI_INVALID_PARAMETER;
  // StrSize counts bytes with the terminator: four characters give 10.
  UINTN Bytes = StrSize(Source);
  CHAR16 *Copy = (CHAR16 *)AllocateZeroPool(Bytes);
  *Out = Copy;
  // *Out was stored before this check, so the caller sees NULL when the pool runs out.
  if (Copy == NULL) return EFI_OUT_OF_RESOURCES;
  CopyMem(Copy, Source, Bytes);
  return EFI_SUCCESS;
}

// No name selects the resource's own URI. Otherwise the first entry matching without regard to
// case wins, and later duplicates are not reached.
EFI_STATUS LookupLink(CONST CHAR16 *OwnUri, CONST RedfishLinkEntry *Links, CONST CHAR8 *Name, CHAR16 **Out) {
  if (Name == NULL) return CopyLinkOut(OwnUri, Out);
  for (CONST RedfishLinkEntry *Entry = Links; Entry != NULL; Entry = Entry->Next) {
    if (Entry->Name != NULL && AsciiStriCmp(Entry->Name, Name) == 0) {
      return CopyLinkOut(Entry->Link, Out);
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS EFIAPI CalyraGetSystemUri(IN CALYRA_PROTOCOL *This, IN CHAR8 *LinkName OPTIONAL, OUT CHAR16 **Link) {
  CalyraInstanceData *Instance = CalyraInstanceFromCalyraProtocol(This);
  if (Instance == NULL) return EFI_INVALID_PARAMETER;
  return LookupLink(Instance->SystemUri, Instance->SystemLinks, LinkName, Link);
}

EFI_STATUS EFIAPI CalyraGetChassisUri(IN CALYRA_PROTOCOL *This, IN CHAR8 *LinkName OPTIONAL, OUT CHAR16 **Link) {
  CalyraInstanceData *Instance = CalyraInstanceFromCalyraProtocol(This);
  if (Instance == NULL) return EFI_INVALID_PARAMETER;
  return LookupLink(Instance->ChassisUri, Instance->ChassisLinks, LinkName, Link);
}

// Unlike the URI getters, this hands out the instance's own tree, not a copy: the caller must not
// delete it, and it is gone once CalyraFreeInstance has run.
JsonNode *EFIAPI CalyraGetInventoryJson(IN CALYRA_PROTOCOL *This, IN CHAR8 *MemberName OPTIONAL) {
  CalyraInstanceData *Instance = CalyraInstanceFromCalyraProtocol(This);
  if (Instance == NULL || Instance->InventoryDataJson == NULL) return NULL;
  if (MemberName == NULL) return Instance->InventoryDataJson;
  return JsonGetObjectItem(Instance->InventoryDataJson, MemberName);
}

UINT8 EFIAPI CalyraGetInventoryDataReceived(IN CALYRA_PROTOCOL *This) {
  CalyraInstanceData *Instance = CalyraInstanceFromCalyraProtocol(This);
  // A bad record reads the same as a stored 0.
  if (Instance == NULL) return 0;
  return Instance->InventoryDataReceived;
}

EFI_STATUS EFIAPI CalyraRestGetServiceTime(IN EFI_REST_PROTOCOL *This, OUT EFI_TIME *Time) {
  CalyraInstanceData *Instance = CalyraInstanceFromRestProtocol(This);
  if (Instance == NULL || Instance->ControllerRest == NULL) return EFI_INVALID_PARAMETER;
  // The controller's interface gets its own pointer as This, not the driver's embedded one, which
  // belongs to a different record.
  return Instance->ControllerRest->GetServiceTime(Instance->ControllerRest, Time);
}
