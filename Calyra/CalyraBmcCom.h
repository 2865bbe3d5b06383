// Internal routines of the driver's conversation with the BMC (requests,
// session, discovery, link check) and of the platform-settings hooks
// (credentials, host IPv4 settings, TLS certificate enrollment). Not an ABI.
#pragma once
#include "CalyraDriver.h"
#include "OrvikRedfishLib.h"
#include "Protocol/TlsCertificate.h"

// ----------------------------------------------------------------- strings

// A zero-filled pool copy of Source in *Copy; the caller frees it.
[[nodiscard]] EFI_STATUS AsciiStrDup(IN CONST CHAR8 *Source, OUT CHAR8 **Copy);

// Releases *Field (pool) and stores Value, so a repeated run never leaks the
// value of an earlier one.
template <typename T>
inline VOID ReplaceOwned(T *&Field, T *Value) {
  FreePool((VOID *)Field);
  Field = Value;
}

// Overwrites a secret's bytes before its block goes back to the pool.
inline VOID FreeSecret(VOID *Buffer, UINTN Size) {
  if (Buffer == NULL) return;
  ZeroMem(Buffer, Size);
  FreePool(Buffer);
}

// ----------------------------------------------------------------- requests

// "address:port", or the bare address when the port is 0.
#define CALYRA_HOST_TEXT_SIZE 25
VOID CalyraMakeHostText(IN CONST CalyraInstanceData *Instance, OUT CHAR8 Text[CALYRA_HOST_TEXT_SIZE]);

// ----------------------------------------------------------------- links from the BMC
//
// Every link the BMC hands over (service-root members, collection members,
// the session's Location) and every URL another driver forwards is appended
// to "https://" + host text, so a value must never be able to move the
// authority of the composed URL. A value is accepted as a path when:
//   - it starts with "/" and its second character is not "/" (a "//" would
//     begin a new authority);
//   - every character is printable ASCII, 0x21 to 0x7E, other than "\": no
//     space, control character (CR, LF, NUL, ...), DEL or non-ASCII, so it
//     can neither end the request line nor be read as a separator by a
//     lenient parser;
//   - its first segment (up to the next "/", "?" or "#") holds no "@", so
//     nothing in it reads as userinfo;
//   - it is at most CALYRA_MAX_LINK_LENGTH characters long.
// It is also accepted as an absolute URL "https://" + authority + path
// (scheme in any case) whose authority is the host text the firmware
// composes (the bare address and "address:443" name the same endpoint when
// the port is 443 or unset) and whose path passes the rule above; it is then
// reduced to that path. Anything else (another host or port, "http", no
// leading "/", an empty value) is refused.
#define CALYRA_MAX_LINK_LENGTH 2048
// The path Link names on the configured BMC (a pointer into Link), or NULL.
CONST CHAR8 *CalyraBmcLinkPath(IN CONST CalyraInstanceData *Instance, IN CONST CHAR8 *Link);
CONST CHAR16 *CalyraBmcLinkPath(IN CONST CalyraInstanceData *Instance, IN CONST CHAR16 *Link);
// The same for a link the BMC gave under Field; a refusal is traced with the
// field's name and never with the value, whose bytes may be hostile.
CONST CHAR8 *CalyraAcceptBmcLink(IN CONST CalyraInstanceData *Instance, IN CONST CHAR8 *Link, IN CONST CHAR8 *Field);

// Largest response body the driver copies. The resources it reads (service
// root, InventoryData, a System or Chassis) are a few KiB to a few hundred
// KiB; 16 MiB leaves ample room for a large inventory while keeping a hostile
// answer from costing the firmware several copies of an unbounded body.
#define CALYRA_MAX_RESPONSE_BODY_SIZE (16u * 1024u * 1024u)

// ----------------------------------------------------------------- requests (cont.)

// Url ("https://" + host + Path) and the standard headers; the caller frees
// Url with FreePool and the list with HttpHeadersFree.
[[nodiscard]] EFI_STATUS BuildBmcRequest(IN CalyraInstanceData *Instance, IN CONST CHAR8 *Path, OUT CHAR16 **Url,
                                         OUT HttpHeaderList *Headers, IN BOOLEAN WithAuthentication,
                                         IN BOOLEAN WithVersionHeaders);
// Sets "Authorization: Basic ..." from the instance's credentials.
[[nodiscard]] EFI_STATUS CalyraSetAuthorizationHeader(IN CalyraInstanceData *Instance, IN OUT HttpHeaderList *Headers);

// One exchange straight through the transport. The response headers and body
// are handed over only when asked for and only on a successful send; the body
// comes NUL-terminated (BodyLength bytes plus the NUL). *StatusCode is left
// as it was when the send fails. A body that cannot be copied (no pool, or
// longer than CALYRA_MAX_RESPONSE_BODY_SIZE: EFI_BAD_BUFFER_SIZE, and then
// nothing of it is copied) fails the call, while the status code and the
// headers the BMC acted on are still handed over.
[[nodiscard]] EFI_STATUS InitialSendRecieveBmcRequest(IN EFI_REST_PROTOCOL *Rest, IN EFI_HTTP_METHOD Method, IN CHAR16 *Url,
                                                      IN HttpHeaderList *Headers OPTIONAL, IN CHAR8 *Body OPTIONAL,
                                                      IN UINTN BodyLength, OUT HttpHeaderList *ResponseHeaders OPTIONAL,
                                                      OUT CHAR8 **ResponseBody OPTIONAL, OUT UINTN *ResponseBodyLength,
                                                      OUT UINT32 *StatusCode);
// The same, with both bodies kept out of the trace: the request holds a
// credential, and the answer may echo account data. A body handed back is
// the caller's to wipe and free.
[[nodiscard]] EFI_STATUS SendBmcRequestSecretBody(IN EFI_REST_PROTOCOL *Rest, IN EFI_HTTP_METHOD Method, IN CHAR16 *Url,
                                                  IN HttpHeaderList *Headers, IN CHAR8 *Body, IN UINTN BodyLength,
                                                  OUT HttpHeaderList *ResponseHeaders OPTIONAL, OUT UINT32 *StatusCode,
                                                  OUT CHAR8 **ResponseBody = NULL, OUT UINTN *ResponseBodyLength = NULL);

// ----------------------------------------------------------------- session

// The standard Sessions collection, used when the service root names none.
#define CALYRA_DEFAULT_SESSIONS_URI u"/redfish/v1/SessionService/Sessions"

// The session-creation body with both credentials JSON-escaped, in a
// zero-filled pool block the caller wipes and frees; *Length excludes the NUL.
[[nodiscard]] EFI_STATUS BuildSessionBody(IN CONST CHAR8 *UserName, IN CONST CHAR8 *Password, OUT CHAR8 **Body,
                                          OUT UINTN *Length);
// The path of the Sessions collection member named Id ("/" + Id behind the
// collection's path) in a pool block the caller frees; NULL when Id is not a
// plain segment (unreserved characters only, not "." or "..") or no pool.
CHAR8 *SessionMemberPath(IN CONST CHAR16 *SessionsUri, IN CONST CHAR8 *Id);

// ----------------------------------------------------------------- discovery

#define CALYRA_DEFAULT_INVENTORY_DATA_URI "/redfish/v1/Oem/Orvik/InventoryData"
#define CALYRA_LINK_KIND_SYSTEM 0
#define CALYRA_LINK_KIND_CHASSIS 1

// TRUE when every hex pair of the 36-character text parsed; the bytes parsed
// so far are in *Guid either way.
BOOLEAN AsciiUuidToGuid(IN CONST CHAR8 *Text, OUT EFI_GUID *Guid);
[[nodiscard]] EFI_STATUS GetInventoryDataRequest(IN CalyraInstanceData *Instance);
EFI_STATUS GetCollectionFirstMember(IN CalyraInstanceData *Instance, IN CONST CHAR8 *Link, IN UINTN Kind);
EFI_STATUS GetMemberResource(IN CalyraInstanceData *Instance, IN CONST CHAR8 *Link, IN UINTN Kind);
EFI_STATUS GetLinksFromInventoryData(IN CalyraInstanceData *Instance, IN UINTN Kind);
// Appends an entry per "@odata.id" string below Node (objects entered, arrays
// not), named after the object that holds it.
EFI_STATUS CollectOdataLinks(IN CONST JsonNode *Node, IN CONST CHAR8 *Name, IN OUT RedfishLinkEntry **Tail,
                             IN OUT RedfishLinkEntry **Head);

// ----------------------------------------------------------------- TLS certificate

[[nodiscard]] EFI_STATUS EnrollRedfishTlsCert(IN ORVIK_TLS_CERTIFICATE_PROTOCOL *Store);
BOOLEAN IsRedfishCertEnrolled(IN CONST UINT8 *Lists, IN UINTN ListsSize, IN CONST UINT8 *Cert, IN UINTN CertSize);
BOOLEAN IsPemCertificate(IN CONST UINT8 *Buffer, IN UINTN Size);
// Canonical one-line PEM text, in a pool block the caller frees.
[[nodiscard]] EFI_STATUS ConvertDerToPem(IN CONST UINT8 *Der, IN UINTN Size, OUT CHAR8 **Text, OUT UINTN *Length);
[[nodiscard]] EFI_STATUS StripPemWhitespace(IN CONST UINT8 *Text, IN UINTN Size, OUT CHAR8 **Stripped, OUT UINTN *Length);
