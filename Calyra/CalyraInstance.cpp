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

VOID CalyraFreeSecretText(IN OUT CHAR8 **Text) {
  if (Text == NULL || *Text == NULL) return;
  ZeroMem(*Text, AsciiStrLen(*Text));
  FreePool(*Text);
  *Text = NULL;
}

VOID CalyraForgetSession(CalyraInstanceData *Instance) {
  CalyraFreeSecretText(&Instance->SessionToken);
  FreePool(Instance->SessionLocation);
  Instance->SessionLocation = NULL;
}

VOID CalyraForgetCredentials(CalyraInstanceData *Instance) {
  CalyraFreeSecretText(&Instance->UserName);
  CalyraFreeSecretText(&Instance->Password);
}

VOID CalyraFreeInstance(CalyraInstanceData *Instance) {
  if (Instance == NULL) return;
  FreePool(Instance->SystemUri);
  CalyraFreeLinkList(Instance->SystemLinks);
  FreePool(Instance->ChassisUri);
  CalyraFreeLinkList(Instance->ChassisLinks);
  FreePool(Instance->RedfishVersion);
  FreePool(Instance->SessionsUri);
  // None of the secrets outlives the record in freed pool memory; a session
  // whose close failed or was never possible still has its token here.
  CalyraForgetCredentials(Instance);
  CalyraForgetSession(Instance);
  JsonDelete(Instance->InventoryDataJson);
  JsonDelete(Instance->InventoryUploadJson);
  FreePool(Instance->InventoryDataUri);
  FreePool(Instance);
}
