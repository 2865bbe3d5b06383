// Inventory upload at the first trigger: gather, let the handlers finish the
// document, POST it as a multipart file, then PATCH BootComplete.
#include "CalyraCore.h"

// The leading "--" before the boundary opens the part, and the empty line at the end closes its
// headers, so the JSON must follow directly.
CONST CHAR8 kCalyraUploadPartHeader[] =
    "--" CALYRA_UPLOAD_BOUNDARY "\r\n"
    "Content-Disposition: form-data;                                        name=\"static_file\"; "
    "filename=\"inventory.json\"\r\n"
    "Content-Type: application/json;charset=utf-16\r\n"
    "\r\n";
// The first CRLF belongs to the delimiter, not to the JSON before it; the "--" after the boundary
// marks the end of the whole multipart body.
CONST CHAR8 kCalyraUploadClosing[] = "\r\n--" CALYRA_UPLOAD_BOUNDARY "--\r\n";
// SendOneShotJson sizes and fills the body with the two length constants, not with sizeof, so a
// change to either text or to the boundary must be matched there. The -1 drops the terminator,
// which is not sent.
static_assert(sizeof(kCalyraUploadPartHeader) - 1 == CALYRA_UPLOAD_PART_HEADER_LENGTH);
static_assert(sizeof(kCalyraUploadClosing) - 1 == CALYRA_UPLOAD_CLOSING_LENGTH);

namespace {

// Uses the same boundary macro as the part header and the closing, since the receiver splits the
// body by the value named here.
constexpr CHAR8 kPostContentType[] = "multipart/form-data; boundary=" CALYRA_UPLOAD_BOUNDARY;
constexpr CHAR8 kPatchContentType[] = "application/json;charset=utf-8";
constexpr CHAR8 kBootCompleteBody[] = "{\"BootComplete\":true}";
// Length on the wire without the terminator: 1 for the brace, 14 for the quoted name, 1 for the
// colon, 4 for true and 1 for the last brace make 21.
constexpr UINTN kBootCompleteLength = sizeof(kBootCompleteBody) - 1;
static_assert(kBootCompleteLength == 21);

// Owns a header list's array and strings.
class ScopedHeaders {
 public:
  ScopedHeaders() = default;
  // A copy would share the array and strings, and both destructors would free them.
  ScopedHeaders(const ScopedHeaders &) = delete;
  ScopedHeaders &operator=(const ScopedHeaders &) = delete;
  ~ScopedHeaders() { HttpHeadersFree(&List); }
  HttpHeaderList List = {0, NULL};
};

// Sends one request of the upload through the driver's own REST instance, so
// it rides in the session; anything but 200-206 is a device error.
EFI_STATUS SendUploadRequest(EFI_REST_PROTOCOL *Rest, EFI_HTTP_METHOD Method, CONST CHAR8 *RoutineName,
                             CONST CHAR8 *MethodName, CONST CHAR8 *Uri, CONST CHAR8 *ContentType, CHAR8 *Body,
                             UINTN BodyLength) {
  ScopedHeaders Headers;
  // Matches the three HttpHeaderSet calls below and has to be set before the allocation, which is
  // given nothing but the list. Another header needs a higher count.
  Headers.List.Count = 3;
  RETURN_IF_ERROR(HttpHeadersAllocate(&Headers.List));
  PoolPtr<CHAR16> Url(BuildUnicodeUrl(Uri));
  if (!Url) return EFI_OUT_OF_RESOURCES;

  // Room for nine digits and the terminator; the PATCH body, for example, gives "21".
  CHAR8 LengthText[10];
  AsciiSPrint(LengthText, sizeof(LengthText), "%d", (UINT32)BodyLength);
  RETURN_IF_ERROR(HttpHeaderSet(&Headers.List, "Content-Type", ContentType));
  RETURN_IF_ERROR(HttpHeaderSet(&Headers.List, "Content-Length", LengthText));
  RETURN_IF_ERROR(HttpHeaderSet(&Headers.List, "OData-Version", "4.0"));

  // Starting at 0 puts a request that got no HTTP answer outside the 200-206 range, so it ends as
  // a device error below.
  UINT32 StatusCode = 0;
  EFI_STATUS Status = SendRecieveBmcRequest(Rest, Method, Url.Get(), &Headers.List, Body, BodyLength, &StatusCode);
  if (StatusCode >= HTTP_STATUS_200_OK && StatusCode <= HTTP_STATUS_206_PARTIAL_CONTENT) {
    // A good code does not hide a failed transfer: the caller still gets the status of the call
    // itself.
    return Status;
  }
  DEBUG((DEBUG_ERROR, "[%a] Error Status - %r, StatusCode - %d happened during %a request to %a\n", RoutineName, Status,
         StatusCode, MethodName, Uri));
  return EFI_DEVICE_ERROR;
}

}  // namespace

// The caller frees the result. NULL means either no URI or no pool, and SendUploadRequest reports
// both as EFI_OUT_OF_RESOURCES.
CHAR16 *BuildUnicodeUrl(IN CONST CHAR8 *Uri) {
  if (Uri == NULL) return NULL;
  // Two bytes for each character and two for the terminator: an 8-character URI takes 18 bytes.
  UINTN Bytes = AsciiStrLen(Uri) * 2 + 2;
  CHAR16 *Url = (CHAR16 *)AllocateZeroPool(Bytes);
  if (Url == NULL) return NULL;
  UnicodeSPrintAsciiFormat(Url, Bytes, "%a", Uri);
  return Url;
}

EFI_STATUS PostRedfishRequest(IN EFI_REST_PROTOCOL *Rest, IN CONST CHAR8 *Uri, IN CHAR8 *Body, IN UINTN BodyLength) {
  return SendUploadRequest(Rest, HttpMethodPost, "PostRedfishRequest", "POST", Uri, kPostContentType, Body, BodyLength);
}

EFI_STATUS PatchRedfishRequest(IN EFI_REST_PROTOCOL *Rest, IN CONST CHAR8 *Uri) {
  return SendUploadRequest(Rest, HttpMethodPatch, "PatchRedfishRequest", "PATCH", Uri, kPatchContentType,
                           (CHAR8 *)kBootCompleteBody, kBootCompleteLength);
}

EFI_STATUS SendOneShotJson(CalyraInstanceData *Instance) {
  DEBUG((DEBUG_INFO, "CALYRA: %a Started\n", "SendOneShotJson"));
  EFI_STATUS Status = EFI_SUCCESS;
  // The printed text is a separate pool block freed on return; the document itself stays with the
  // instance.
  PoolPtr<CHAR8> Json(JsonPrintValue(Instance->InventoryUploadJson, 0, TRUE));
  if (!Json) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    UINTN JsonLength = AsciiStrLen(Json.Get());
    UINTN BodyLength = CALYRA_UPLOAD_PART_HEADER_LENGTH + JsonLength + CALYRA_UPLOAD_CLOSING_LENGTH;
    // The extra zero byte keeps the buffer terminated but is left out of BodyLength, so it is
    // neither sent nor counted in Content-Length.
    PoolPtr<CHAR8> Body((CHAR8 *)AllocateZeroPool(BodyLength + 1));
    if (!Body) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      CopyMem(Body.Get(), kCalyraUploadPartHeader, CALYRA_UPLOAD_PART_HEADER_LENGTH);
      CopyMem(Body.Get() + CALYRA_UPLOAD_PART_HEADER_LENGTH, Json.Get(), JsonLength);
      CopyMem(Body.Get() + CALYRA_UPLOAD_PART_HEADER_LENGTH + JsonLength, kCalyraUploadClosing,
              CALYRA_UPLOAD_CLOSING_LENGTH);
      Status = PostRedfishRequest(&Instance->CalyraRestProtocol, Instance->InventoryDataUri, Body.Get(), BodyLength);
      // BootComplete only after the BMC holds the inventory.
      if (!EFI_ERROR(Status)) {
        Status = PatchRedfishRequest(&Instance->CalyraRestProtocol, Instance->InventoryDataUri);
      }
    }
  }
  DEBUG((DEBUG_INFO, "CALYRA: %a Status - %r\n", "SendOneShotJson", Status));
  return Status;
}

// Context must be the instance record. If either document is missing, the return comes before the
// events are closed, so a later trigger can still start the upload.
VOID EFIAPI InventoryUploadNotify(IN EFI_EVENT Event, IN VOID *Context) {
  CalyraInstanceData *Instance = (CalyraInstanceData *)Context;
  if (Instance->InventoryDataJson == NULL || Instance->InventoryUploadJson == NULL) {
    DEBUG((DEBUG_ERROR, "CALYRA: Get inventory JSON file has not been received\n"));
    return;
  }
  // Once only, whatever follows: the second trigger protocol must not start
  // the sequence again.
  for (EFI_EVENT &TriggerEvent : Instance->InventoryTriggerEvent) {
    if (TriggerEvent != NULL) {
      (VOID) gBS->CloseEvent(TriggerEvent);
      // Cleared so that a closed event is not taken for a live one and closed again.
      TriggerEvent = NULL;
    }
  }

  ORVIK_REDFISH_FILL_SYS_INV_PROTOCOL *Fill = NULL;
  // From here on a failure is final, because the trigger events are already gone.
  if (EFI_ERROR(gBS->LocateProtocol(&gOrvikRedfishFillSysInvProtocolGuid, NULL, (VOID **)&Fill)) || Fill == NULL) {
    DEBUG((DEBUG_ERROR, "CALYRA: Could not locate gOrvikRedfishFillSysInvProtocolGuid\n"));
    return;
  }
  EFI_STATUS Status = Fill->FillSystemInventory(Fill);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "CALYRA: Failed to fill System Inventory Info\n"));
    // A gatherer short of pool is the firmware's own failure, not missing
    // hardware data: said so, for whoever reads the trace.
    if (Status == EFI_OUT_OF_RESOURCES) DEBUG((DEBUG_ERROR, "CALYRA: FillSystemInventory Status - %r\n", Status));
    return;
  }
  // Runs after the fill, so handlers can build on the gathered data. A failed handler search,
  // including one that finds no handler, also counts as an error and stops the upload.
  Status = TriggerOneShotBeforePost();
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "CALYRA: Failed TriggerOneShotBeforePost Status - %r\n", Status));
    return;
  }
  // After Post handlers run only when both the POST and the PATCH succeeded.
  if (EFI_ERROR(SendOneShotJson(Instance))) return;
  (VOID) TriggerOneShotAfterPost();
}
