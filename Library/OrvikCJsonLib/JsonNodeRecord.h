// Zero-filling of node records, shared by JsonNewNode and the parser, and
// the parser's pool requests.
#pragma once
#include "Library/MemoryAllocationLib.h"
#include "OrvikCJsonLib.h"

// A clear of fixed size: compilers make it a few plain stores, once per value
// the parser reads.
inline VOID ClearNodeRecord(JsonNode *Node) { __builtin_memset(static_cast<VOID *>(Node), 0, sizeof(JsonNode)); }

// A parser block; an exhausted pool is noted for JsonOutOfResources.
inline VOID *JsonParserAllocate(UINTN Size) {
  VOID *Block = AllocatePool(Size);
  if (Block == NULL) JsonOutOfResources = TRUE;
  return Block;
}
