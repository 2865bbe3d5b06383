// The one-call exchange: a request through the driver's own REST instance,
// which adds the Host and authorization headers, and only the status back.
#include "OrvikRedfishLib.h"

#include "Library/BaseLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ScopedPool.h"
#include "Library/UefiLib.h"

namespace {

constexpr CONST CHAR8 *kMethodNames[] = {"GET", "POST", "PATCH", "OPTIONS", "CONNECT",
                                         "HEAD", "PUT", "DELETE", "TRACE", "MAX"};
static_assert(ARRAY_SIZE(kMethodNames) == HttpMethodMax + 1);

// Headers whose values are credentials: their names go to the trace, their
// values never do.
constexpr CONST CHAR8 *kCredentialHeaders[] = {"Authorization", "X-Auth-Token"};

bool IsCredentialHeader(CONST CHAR8 *Name) {
  for (CONST CHAR8 *c : kCredentialHeaders) {
    if (AsciiStriCmp(Name, c) == 0) return true;
  }
  return false;
}

void PrintHeaders(UINTN Count, CONST EFI_HTTP_HEADER *Headers) {
  if (Headers == NULL) return;
  for (UINTN i = 0; i < Count; ++i) {
    CONST EFI_HTTP_HEADER *h = &Headers[i];
    if (h->FieldName == NULL) continue;
    if (IsCredentialHeader(h->FieldName)) {
      DEBUG((DEBUG_INFO, "%a - <redacted>\n", h->FieldName));
    } else {
      DEBUG((DEBUG_INFO, "%a - %a\n", h->FieldName, h->FieldValue));
    }
  }
}

// The REST instance installed beside CALYRA_PROTOCOL, or NULL when there is
// not exactly one such handle.
EFI_REST_PROTOCOL *FindCalyraRest() {
  EFI_HANDLE Handle = NULL;
  UINTN Size = sizeof(Handle);
  if (EFI_ERROR(gBS->LocateHandle(ByProtocol, &gCalyraProtocolGuid, NULL, &Size, &Handle)) || Handle == NULL) {
    return NULL;
  }
  VOID *Rest = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiRestProtocolGuid, &Rest))) return NULL;
  return static_cast<EFI_REST_PROTOCOL *>(Rest);
}

// The transport hands the response headers and body over to us; released
// as a header list, so a credential among them is wiped first.
void FreeResponse(EFI_HTTP_MESSAGE *Response) {
  if (Response->Headers != NULL) {
    HttpHeaderList Received = {Response->HeaderCount, Response->Headers};
    HttpHeadersFree(&Received);
    Response->Headers = NULL;
  }
  FreePool(Response->Body);
  Response->Body = NULL;
}

}  // namespace

CONST CHAR8 *EFIAPI HttpMethodName(IN UINT32 Method) {
  return Method < ARRAY_SIZE(kMethodNames) ? kMethodNames[Method] : "Unknown";
}

VOID EFIAPI PrintBmcRequest(IN EFI_HTTP_METHOD Method, IN CONST CHAR16 *Url, IN CONST EFI_HTTP_MESSAGE *Request) {
  DEBUG((DEBUG_INFO, "\nSendRecieveBmcRequest: %a %s\n", HttpMethodName((UINT32)Method), Url));
  if (Request != NULL) PrintHeaders(Request->HeaderCount, Request->Headers);
}

EFI_STATUS EFIAPI SendRecieveBmcRequest(IN EFI_REST_PROTOCOL *Rest, IN EFI_HTTP_METHOD Method, IN CHAR16 *Url,
                                        IN HttpHeaderList *Headers OPTIONAL, IN CHAR8 *Body OPTIONAL, IN UINTN BodyLength,
                                        OUT UINT32 *StatusCode) {
  if (StatusCode == NULL) return EFI_INVALID_PARAMETER;
  *StatusCode = 0;
  if (Rest == NULL || Url == NULL || Url[0] == 0) return EFI_INVALID_PARAMETER;

  EFI_HTTP_MESSAGE Request = {};
  EFI_HTTP_MESSAGE Response = {};
  // Declared in this order so that scope exit releases the response data
  // block, then the response headers and body, then the request data. The
  // data block belongs to the message, not to this frame: the driver's REST
  // wrapper releases it and the transport supplies a new one when a request
  // is resent after a session re-creation, so what is freed is whatever the
  // message holds at the end.
  auto RequestData = AllocateZeroPoolFor<EFI_HTTP_REQUEST_DATA>();
  ScopeExit ResponseOwner([&Response] {
    FreePool(Response.Data.Response);
    FreeResponse(&Response);
  });
  Response.Data.Response = (EFI_HTTP_RESPONSE_DATA *)AllocateZeroPool(sizeof(EFI_HTTP_RESPONSE_DATA));
  if (!RequestData || Response.Data.Response == NULL) return EFI_OUT_OF_RESOURCES;

  RequestData->Method = Method;
  RequestData->Url = Url;
  Request.Data.Request = RequestData.Get();
  if (Headers != NULL) {
    // Lent, not copied: the caller keeps them.
    Request.HeaderCount = Headers->Count;
    Request.Headers = Headers->Headers;
  }
  if (Body != NULL) {
    Request.Body = Body;
    Request.BodyLength = BodyLength;
  }
  PrintBmcRequest(Method, Url, &Request);

  EFI_REST_PROTOCOL *Found = FindCalyraRest();
  if (Found != Rest) {
    DEBUG((DEBUG_ERROR, "RF_LIBRARY: SendRecieveBmcRequest Not Match %x - %x\n", (UINT32)(UINTN)Rest,
           (UINT32)(UINTN)Found));
    return EFI_NOT_STARTED;
  }

  EFI_STATUS Status = Rest->SendReceive(Rest, &Request, &Response);
  UINT32 Code = Response.Data.Response != NULL ? (UINT32)Response.Data.Response->StatusCode : 0;
  DEBUG((DEBUG_INFO, "\nRF_LIBRARY: SendRecieveBmcRequest Status - %r Status Code - %d\n", Status, Code));
  PrintHeaders(Response.HeaderCount, Response.Headers);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "RF_LIBRARY: SendBMCRequest Error %r\n", Status));
  } else {
    *StatusCode = Code;
  }
  return Status;
}
