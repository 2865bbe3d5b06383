// The per-controller record: the way back from its embedded interfaces, and
// its release.
#include "CalyraDriver.h"

namespace {

CalyraInstanceData *Checked(CalyraInstanceData *Instance) {
  if (Instance == NULL || Instance->Signature != CALYRA_INSTANCE_SIGNATURE) {
    DebugAssert(__FILE__, __LINE__, "CR has Bad Signature");
    return NULL;
  }
  return Instance;
}

}  // namespace

CalyraInstanceData *CalyraInstanceFromCalyraProtocol(CALYRA_PROTOCOL *This) {
  if (This == NULL) return Checked(NULL);
  return Checked(BASE_CR(This, CalyraInstanceData, CalyraProtocol));
}

CalyraInstanceData *CalyraInstanceFromRestProtocol(EFI_REST_PROTOCOL *This) {
  if (This == NULL) return Checked(NULL);
  return Checked(BASE_CR(This, CalyraInstanceData, CalyraRestProtocol));
}

VOID CalyraFreeLinkList(RedfishLinkEntry *Head) {
  while (Head != NULL) {
    RedfishLinkEntry *Next = Head->Next;
    FreePool(Head->Name);
    FreePool(Head->Link);
    FreePool(Head);
    Head = Next;
  }
}

VOID CalyraFreeInstance(CalyraInstanceData *Instance) {
  if (Instance == NULL) return;
  FreePool(Instance->SystemUri);
  CalyraFreeLinkList(Instance->SystemLinks);
  FreePool(Instance->ChassisUri);
  CalyraFreeLinkList(Instance->ChassisLinks);
  FreePool(Instance->RedfishVersion);
  FreePool(Instance->SessionsUri);
  FreePool(Instance->UserName);
  if (Instance->Password != NULL) {
    // The password does not outlive the record in freed pool memory.
    ZeroMem(Instance->Password, AsciiStrLen(Instance->Password));
  }
  FreePool(Instance->Password);
  JsonDelete(Instance->InventoryDataJson);
  JsonDelete(Instance->InventoryUploadJson);
  FreePool(Instance->InventoryDataUri);
  FreePool(Instance);
}
