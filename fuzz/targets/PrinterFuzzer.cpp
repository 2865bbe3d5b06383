// The printer over trees another driver built: nodes of the shared record
// made from the fuzz input (any kind code and flags, names and strings of
// arbitrary bytes, number fields of any value, kept number text, nesting
// past the bound). Whatever prints must be JSON that parses and prints the
// same again; a kind code outside the known ones or nesting past the bound
// prints nothing.
#include "FuzzInstance.h"

namespace {

struct Builder {
  fuzz::Reader &in;
  std::vector<void *> blocks;  // everything built, freed by the builder
  bool unknownKind = false;
  size_t nodes = 0;
  UINT32 levels = 0;  // most arrays and objects on one path

  CHAR8 *Text() {
    std::string s = in.Short();
    auto *t = static_cast<CHAR8 *>(AllocateZeroPool(s.size() + 1));
    memcpy(t, s.data(), s.size());
    blocks.push_back(t);
    return t;
  }
  JsonNode *Node(UINT32 depth, bool member) {
    auto *n = static_cast<JsonNode *>(AllocateZeroPool(sizeof(JsonNode)));
    blocks.push_back(n);
    ++nodes;
    uint8_t shape = in.U8();
    UINT32 kind = shape % 8;
    if (kind == 7) {
      kind = 7 + in.U8() % 249;
      unknownKind = true;
    }
    // Flags another driver may copy from a node it saw, and a high bit of the
    // kind a library of another age may have set; ownership does not matter
    // here since the builder frees every block itself.
    UINT32 flags = (shape & 0x08 ? JsonIsReference : 0) | (shape & 0x10 ? JsonNameIsConst : 0) |
                   (shape & 0x20 ? 0x400u : 0);
    n->Type = kind | flags;
    if (member) n->Name = (shape & 0x40) && in.U8() == 0 ? nullptr : Text();
    switch (kind) {
      case JsonNumber:
        n->NumberForm = in.U8() % 4;
        n->StringForm = in.U8() % 3;
        n->ValueInt = INT64(in.U64());
        n->Fraction = in.U32();
        n->Exponent = INT32(in.U32());
        if (n->StringForm == 1) {
          n->ValueString = Text();
        }
        break;
      case JsonString:
        n->ValueString = Text();
        break;
      case JsonTrue:
        n->ValueInt = 1;
        break;
      case JsonArray:
      case JsonObject: {
        if (depth + 1 > levels) levels = depth + 1;
        // A long chain of single children reaches past the nesting bound.
        size_t children = (shape & 0x80) ? 1 : in.U8() % 5;
        JsonNode *prev = nullptr;
        for (size_t i = 0; i < children && in.left() > 0 && nodes < 4000 && depth < 140; ++i) {
          JsonNode *c = Node(depth + 1, kind == JsonObject);
          c->Prev = prev;
          if (prev == nullptr) n->Child = c; else prev->Next = c;
          prev = c;
        }
        break;
      }
      default:
        break;
    }
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Round round;
  fuzz::Reader in(data, size);
  BOOLEAN formatted = in.U8() & 1;
  Builder b{in};
  JsonNode *root = b.Node(0, false);
  CHAR8 *text = JsonPrintValue(root, 0, formatted);
  if (b.unknownKind && text != nullptr) fuzz::Fail("a node of an unknown kind printed");
  if (text != nullptr) {
    if (b.levels > JSON_MAX_NESTING) fuzz::Fail("a tree past the nesting bound printed");
    JsonNode *again = JsonParse(text);
    if (again == nullptr) fuzz::Fail("printed text does not parse", text);
    CHAR8 *second = JsonPrintValue(again, 0, formatted);
    if (second == nullptr) fuzz::Fail("a parsed tree does not print");
    CHAR8 *third = nullptr;
    JsonNode *thrice = JsonParse(second);
    if (thrice == nullptr || (third = JsonPrintValue(thrice, 0, formatted)) == nullptr || strcmp(second, third) != 0)
      fuzz::Fail("printing is no fixed point", second);
    FreePool(third);
    JsonDelete(thrice);
    FreePool(second);
    JsonDelete(again);
  }
  FreePool(text);
  (void)JsonFindItemRecursive(root, "@odata.id");
  (void)JsonGetObjectItem(root, "Members");
  for (void *p : b.blocks) FreePool(p);
  return 0;
}
