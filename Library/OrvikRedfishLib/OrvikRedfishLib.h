// The Redfish client library: header lists, the one-call request exchange
// through the driver's own REST instance, JSON lookups and base64.
#pragma once
#include "Uefi.h"
#include "OrvikCJsonLib.h"
#include "Protocol/Rest.h"

// A list owns its array and every name and value in it, each its own pool
// block. A slot whose name is NULL is empty; empty slots are at the end. The
// two fields match HeaderCount and Headers of EFI_HTTP_MESSAGE, so a list can
// be handed to a message field for field.
struct HttpHeaderList {
  UINTN Count;
  EFI_HTTP_HEADER *Headers;
};
static_assert(OFFSET_OF(HttpHeaderList, Headers) == OFFSET_OF(EFI_HTTP_MESSAGE, Headers) - OFFSET_OF(EFI_HTTP_MESSAGE, HeaderCount));

// Headers = a zero-filled array of Count slots.
[[nodiscard]] EFI_STATUS EFIAPI HttpHeadersAllocate(IN OUT HttpHeaderList *List);
// Stores copies of Name and Value in the slot already named Name (ASCII
// case-blind) or in the first empty slot; EFI_OUT_OF_RESOURCES when full.
[[nodiscard]] EFI_STATUS EFIAPI HttpHeaderSet(IN OUT HttpHeaderList *List, IN CONST CHAR8 *Name, IN CONST CHAR8 *Value);
// First slot named Name (ASCII case-blind), or NULL. Owned by the list.
EFI_HTTP_HEADER *EFIAPI HttpHeaderFind(IN CONST HttpHeaderList *List, IN CONST CHAR8 *Name);
// Copies Source's pairs into Destination's slots 0 to Source->Count - 1.
[[nodiscard]] EFI_STATUS EFIAPI HttpHeadersCopy(IN OUT HttpHeaderList *Destination, IN CONST HttpHeaderList *Source);
// Frees every name, value and the array; Count and Headers are left for the
// caller to clear. Values of Authorization and X-Auth-Token slots are wiped
// before they are freed, here and wherever a list replaces or drops one.
VOID EFIAPI HttpHeadersFree(IN OUT HttpHeaderList *List);

// "GET", "POST", ... for logging; "Unknown" outside the enumeration.
CONST CHAR8 *EFIAPI HttpMethodName(IN UINT32 Method);
// Traces the request line and its headers; credential values are left out.
VOID EFIAPI PrintBmcRequest(IN EFI_HTTP_METHOD Method, IN CONST CHAR16 *Url, IN CONST EFI_HTTP_MESSAGE *Request);
// Sends one request through the driver's own REST instance (Rest must be the
// one installed beside CALYRA_PROTOCOL) and gives back only the HTTP status
// enumerator. Headers and Body stay the caller's; the response is discarded.
[[nodiscard]] EFI_STATUS EFIAPI SendRecieveBmcRequest(IN EFI_REST_PROTOCOL *Rest, IN EFI_HTTP_METHOD Method, IN CHAR16 *Url,
                                                      IN HttpHeaderList *Headers OPTIONAL, IN CHAR8 *Body OPTIONAL,
                                                      IN UINTN BodyLength, OUT UINT32 *StatusCode);

// First member anywhere below Node whose Name equals Name exactly, depth
// first in document order; only objects are entered. Owned by the tree.
JsonNode *EFIAPI JsonFindItemRecursive(IN CONST JsonNode *Node OPTIONAL, IN CONST CHAR8 *Name);
// A zero-filled pool UCS-2 copy that the caller frees; NULL for NULL or no pool.
CHAR16 *EFIAPI AsciiStrToUnicodeDup(IN CONST CHAR8 *String OPTIONAL);

#define BASE64_ERROR_BUFFER (-42)
// Standard alphabet with '=' padding, no line breaks, no NUL written. With a
// missing or short Destination, *Written gets the size needed and the result
// is BASE64_ERROR_BUFFER; that is the size query.
INT32 EFIAPI Base64Encode(OUT UINT8 *Destination OPTIONAL, IN UINTN DestinationSize, OUT UINTN *Written,
                          IN CONST UINT8 *Source, IN UINTN SourceLength);
