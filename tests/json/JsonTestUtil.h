#pragma once
#include <string>

#include "Library/MemoryAllocationLib.h"
#include "OrvikCJsonLib.h"

// Printer text as a std::string; the pool block is freed here. "<NULL>" for
// a NULL result.
inline std::string Take(CHAR8 *text) {
  if (text == nullptr) return "<NULL>";
  std::string s(text);
  FreePool(text);
  return s;
}

inline std::string Print(const JsonNode *n, UINT32 depth = 0, bool formatted = false) {
  return Take(JsonPrintValue(n, depth, formatted ? TRUE : FALSE));
}

struct TreeDeleter {
  void operator()(JsonNode *n) const { JsonDelete(n); }
};
