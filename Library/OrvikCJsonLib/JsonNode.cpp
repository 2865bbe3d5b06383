// Node records: creation, deletion and member lookup.
#include "OrvikCJsonLib.h"

#include "JsonNodeRecord.h"
#include "Library/MemoryAllocationLib.h"

CONST CHAR8 *JsonErrorPosition = NULL;
BOOLEAN JsonOutOfResources = FALSE;

JsonNode *EFIAPI JsonNewNode(VOID) {
  auto *Node = static_cast<JsonNode *>(AllocatePool(sizeof(JsonNode)));
  if (Node != NULL) ClearNodeRecord(Node);
  return Node;
}

VOID EFIAPI JsonDelete(IN JsonNode *Node OPTIONAL) {
  // Iterative, so a tree of any depth (another driver's included) is freed
  // without recursion: an owned Child chain is spliced in right after its
  // parent and freed as the walk goes on. Each chain is walked once to find
  // its tail, so the cost stays linear.
  while (Node != NULL) {
    if ((Node->Type & JsonIsReference) == 0) {
      if (Node->Child != NULL) {
        JsonNode *Tail = Node->Child;
        while (Tail->Next != NULL) {
          Tail = Tail->Next;
        }
        Tail->Next = Node->Next;
        Node->Next = Node->Child;
        Node->Child = NULL;
      }
      // Most nodes lack one or the other; a call that frees nothing costs
      // as much as one that does.
      if (Node->ValueString != NULL) FreePool(Node->ValueString);
    }
    if ((Node->Type & JsonNameIsConst) == 0 && Node->Name != NULL) {
      FreePool(Node->Name);
    }
    JsonNode *Next = Node->Next;
    FreePool(Node);
    Node = Next;
  }
}

namespace {

inline UINT8 FoldCase(UINT8 c) { return (c >= 'a' && c <= 'z') ? (UINT8)(c - ('a' - 'A')) : c; }

bool NamesEqualIgnoringCase(CONST CHAR8 *a, CONST CHAR8 *b) {
  for (;; ++a, ++b) {
    UINT8 x = FoldCase((UINT8)*a);
    if (x != FoldCase((UINT8)*b)) return false;
    if (x == 0) return true;
  }
}

}  // namespace

JsonNode *EFIAPI JsonGetObjectItem(IN CONST JsonNode *Object OPTIONAL, IN CONST CHAR8 *Name) {
  if (Object == NULL || Name == NULL) {
    return NULL;
  }
  for (JsonNode *Member = Object->Child; Member != NULL; Member = Member->Next) {
    if (Member->Name != NULL && NamesEqualIgnoringCase(Member->Name, Name)) {
      return Member;
    }
  }
  return NULL;
}

INTN EFIAPI JsonCompareN(IN CONST CHAR8 *First, IN CONST CHAR8 *Second, IN UINTN N) {
  for (UINTN i = 0; i < N; ++i) {
    UINT8 a = (UINT8)First[i];
    UINT8 b = (UINT8)Second[i];
    if (a != b) return (INTN)a - (INTN)b;
    if (a == 0) break;
  }
  return 0;
}
