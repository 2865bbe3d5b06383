// Zero-filling of node records, shared by JsonNewNode and the parser, and
// the parser's pool requests.
#pragma once
#include "Library/MemoryAllocationLib.h"
#include "OrvikCJsonLib.h"

// Bytes of the shared fields, where a record without the exact-number fields
// ends.
constexpr UINTN kSharedNodeSize = OFFSET_OF(JsonNode, NumberText);

// The shared fields and then the exact-number fields, as two clears of fixed
// size: for the whole 104-byte record compilers pick a string-store
// instruction whose start-up costs several times the six plain stores these
// become, once per number the parser reads.
inline VOID ClearSharedFields(JsonNode *Node) { __builtin_memset(static_cast<VOID *>(Node), 0, kSharedNodeSize); }
inline VOID ClearNodeRecord(JsonNode *Node) {
  ClearSharedFields(Node);
  __builtin_memset(static_cast<VOID *>(&Node->NumberText), 0, sizeof(JsonNode) - kSharedNodeSize);
}

// A parser block; an exhausted pool is noted for JsonOutOfResources.
inline VOID *JsonParserAllocate(UINTN Size) {
  VOID *Block = AllocatePool(Size);
  if (Block == NULL) JsonOutOfResources = TRUE;
  return Block;
}
