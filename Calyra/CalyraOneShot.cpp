// One-shot handlers of other drivers: initialised as they appear, then walked
// at the three boot-phase points in the order the handle search gives.
#include "CalyraCore.h"

namespace {

enum class OneShotStep { kBeforePost, kAfterPost, kBeforeCloseSession };

struct StepInfo {
  CONST CHAR8 *TriggerName;
  CONST CHAR8 *FailureFormat;
  UINT64 MinRevision;
};

// Indexed by OneShotStep.
constexpr StepInfo kSteps[] = {
    {"TriggerOneShotBeforePost", "ERROR: %a - Failed to process Before Post handler %p.\n", 0},
    {"TriggerOneShotAfterPost", "ERROR: %a - Failed to process After Post handler %p.\n", 0},
    {"TriggerOneShotBeforeCloseSession", "ERROR: %a - Failed to process Before Close handler %p.\n", 2},
};

CALYRA_ONE_SHOT_STEP MemberFor(CALYRA_ONE_SHOT_PROTOCOL *Handler, OneShotStep Step) {
  switch (Step) {
    case OneShotStep::kBeforePost:
      return Handler->BeforePost;
    case OneShotStep::kAfterPost:
      return Handler->AfterPost;
    case OneShotStep::kBeforeCloseSession:
      return Handler->BeforeCloseSession;
  }
  return NULL;
}

// The result is the last called handler's, so only a failing last handler
// fails the trigger; earlier failures are reported and the walk goes on. A
// handler that ran out of pool is the exception: what it was to add is
// missing, so the trigger answers EFI_OUT_OF_RESOURCES whichever handler it
// was, and no document with a hole in it goes to the BMC.
EFI_STATUS RunStep(OneShotStep Step) {
  CONST StepInfo &Info = kSteps[(UINTN)Step];
  PoolPtr<EFI_HANDLE> Handles;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gCalyraOneShotProtocolGuid, NULL, &Count, Handles.Out());
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "ERROR: %a - Failed to locate the handlers\n", Info.TriggerName));
    // No handler at all is the usual reason; a pool too short for the
    // search is the firmware's own failure and is told apart.
    if (Status == EFI_OUT_OF_RESOURCES) DEBUG((DEBUG_ERROR, "ERROR: %a - handler search: %r\n", Info.TriggerName, Status));
    return Status;
  }
  BOOLEAN OutOfResources = FALSE;
  for (UINTN i = 0; i < Count; ++i) {
    CALYRA_ONE_SHOT_PROTOCOL *Handler = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[i], &gCalyraOneShotProtocolGuid, (VOID **)&Handler)) || Handler == NULL) {
      continue;
    }
    if (Handler->Revision < Info.MinRevision) continue;
    CALYRA_ONE_SHOT_STEP Member = MemberFor(Handler, Step);
    if (Member == NULL) continue;
    Status = Member(Handler);
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_ERROR, Info.FailureFormat, Info.TriggerName, Handler));
      if (Status == EFI_OUT_OF_RESOURCES) {
        DEBUG((DEBUG_ERROR, "ERROR: %a - handler %p: %r\n", Info.TriggerName, Handler, Status));
        OutOfResources = TRUE;
      }
    }
  }
  return OutOfResources ? EFI_OUT_OF_RESOURCES : Status;
}

}  // namespace

VOID EFIAPI OneShotInitNotify(IN EFI_EVENT Event, IN VOID *Context) {
  CalyraInstanceData *Instance = (CalyraInstanceData *)Context;
  // Handlers read the BMC's document in Init; without it they cannot start,
  // and a later install signals again.
  if (Instance->InventoryDataJson == NULL) {
    DEBUG((DEBUG_ERROR, "CALYRA: Get inventory JSON file has not been received\n"));
    return;
  }
  if (Instance->InventoryUploadJson == NULL) {
    JsonNode *Root = JsonNewNode();
    if (Root == NULL) {
      DEBUG((DEBUG_ERROR, "CALYRA: %a upload document - %r\n", "OneShotInitNotify", EFI_OUT_OF_RESOURCES));
      return;
    }
    Root->Type = JsonObject;
    Instance->InventoryUploadJson = Root;  // owned by the instance from here
  }

  PoolPtr<EFI_HANDLE> Handles;
  UINTN Count = 0;
  EFI_STATUS Search = gBS->LocateHandleBuffer(ByProtocol, &gCalyraOneShotProtocolGuid, NULL, &Count, Handles.Out());
  if (EFI_ERROR(Search)) {
    // Silent when there is no handler yet; handlers left uninitialised for
    // want of pool are not.
    if (Search == EFI_OUT_OF_RESOURCES) DEBUG((DEBUG_ERROR, "CALYRA: %a handler search - %r\n", "OneShotInitNotify", Search));
    return;
  }
  // Every handler is asked at every signal; those already set up answer
  // EFI_ALREADY_STARTED, which is their normal reply.
  for (UINTN i = 0; i < Count; ++i) {
    CALYRA_ONE_SHOT_PROTOCOL *Handler = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[i], &gCalyraOneShotProtocolGuid, (VOID **)&Handler)) || Handler == NULL ||
        Handler->Init == NULL) {
      continue;
    }
    EFI_STATUS Status = Handler->Init(Handler, Instance->InventoryDataJson, Instance->InventoryUploadJson, 0,
                                      &Instance->CalyraRestProtocol);
    if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
      DEBUG((DEBUG_ERROR, "ERROR: Failed to init Redfish OneShot handler %p.\n", Handler));
    }
  }
}

EFI_STATUS TriggerOneShotBeforePost(VOID) { return RunStep(OneShotStep::kBeforePost); }
EFI_STATUS TriggerOneShotAfterPost(VOID) { return RunStep(OneShotStep::kAfterPost); }
EFI_STATUS TriggerOneShotBeforeCloseSession(VOID) { return RunStep(OneShotStep::kBeforeCloseSession); }
