// libFuzzer target for the JSON parser, printer and lookups. The input is
// copied into a block of exactly its length plus the NUL, so AddressSanitizer
// reports any read past the terminator.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "Library/MemoryAllocationLib.h"
#include "OrvikCJsonLib.h"
#include "OrvikRedfishLib.h"

namespace {

void CheckPrintable(JsonNode *root, BOOLEAN formatted) {
  CHAR8 *text = JsonPrintValue(root, 0, formatted);
  if (text == nullptr) abort();  // a parsed tree always prints
  JsonNode *again = JsonParse(text);
  if (again == nullptr) abort();  // and what is printed parses again
  CHAR8 *second = JsonPrintValue(again, 0, formatted);
  if (second == nullptr || strcmp(text, second) != 0) abort();  // printing is a fixed point
  FreePool(second);
  JsonDelete(again);
  FreePool(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Round round;
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = 0;

  JsonNode *root = JsonParse(text);
  if (root == nullptr) {
    if (JsonErrorPosition != nullptr && (JsonErrorPosition < text || JsonErrorPosition > text + size)) abort();
  } else {
    CheckPrintable(root, TRUE);
    CheckPrintable(root, FALSE);
    JsonFindItemRecursive(root, "@odata.id");
    JsonFindItemRecursive(root, "");
    JsonGetObjectItem(root, "Members");
    JsonDelete(root);
  }
  free(text);
  return 0;
}
