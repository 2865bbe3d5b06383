// Lookups on parsed Redfish documents and the ASCII-to-UCS-2 copy that turns
// a found link into a URL for the REST transport.
#include "OrvikRedfishLib.h"

#include "Library/MemoryAllocationLib.h"

namespace {

bool SameName(CONST CHAR8 *a, CONST CHAR8 *b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// Level counts the objects entered; a tree deeper than the library's nesting
// bound (one another driver built) is not searched past it.
JsonNode *FindBelow(CONST JsonNode *Node, CONST CHAR8 *Name, UINT32 Level) {
  if (Level > JSON_MAX_NESTING) return NULL;
  for (JsonNode *c = Node->Child; c != NULL; c = c->Next) {
    if (c->Name != NULL && SameName(c->Name, Name)) return c;
    if ((c->Type & JSON_KIND_MASK) == JsonObject && c->Child != NULL) {
      JsonNode *Found = FindBelow(c, Name, Level + 1);
      if (Found != NULL) return Found;
    }
  }
  return NULL;
}

}  // namespace

JsonNode *EFIAPI JsonFindItemRecursive(IN CONST JsonNode *Node OPTIONAL, IN CONST CHAR8 *Name) {
  if (Node == NULL || Name == NULL || Node->Child == NULL) return NULL;
  return FindBelow(Node, Name, 1);
}

CHAR16 *EFIAPI AsciiStrToUnicodeDup(IN CONST CHAR8 *String OPTIONAL) {
  if (String == NULL) return NULL;
  UINTN Length = 0;
  while (String[Length] != 0) ++Length;
  auto *Copy = static_cast<CHAR16 *>(AllocateZeroPool(Length * sizeof(CHAR16) + sizeof(CHAR16)));
  if (Copy == NULL) return NULL;
  for (UINTN i = 0; i < Length; ++i) Copy[i] = (CHAR16)(UINT8)String[i];
  return Copy;
}
