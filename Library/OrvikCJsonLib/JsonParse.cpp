// The parser: BMC response text to a JsonNode tree. Every byte the BMC sends
// passes through here, so it reads each byte at most a couple of times, never
// past the input's NUL, and allocates only the blocks the tree keeps.
#include "JsonNodeRecord.h"
#include "JsonParseText.h"

using namespace JsonText;

namespace {

// Values other than numbers never use the exact-number fields, and only the
// parser sets JsonHasExactNumber (on numbers), so the parser's records for
// them end after Name (kSharedNodeSize). A parsed document is mostly such
// nodes, and the memory a parse and a delete pass over is most of what they
// cost.

// Links a fresh zero-filled node after Prev, or as Parent's first child; the
// full record when the value it will hold is a number. Inline, with the pool
// call and the clearing at a size known here: it runs once per value.
__attribute__((always_inline)) inline JsonNode *AppendNode(JsonNode *Parent, JsonNode *Prev, bool Number) {
  JsonNode *Node;
  if (Number) {
    Node = static_cast<JsonNode *>(JsonParserAllocate(sizeof(JsonNode)));
    if (Node == NULL) return NULL;
    ClearNodeRecord(Node);
  } else {
    Node = static_cast<JsonNode *>(JsonParserAllocate(kSharedNodeSize));
    if (Node == NULL) return NULL;
    ClearSharedFields(Node);
  }
  if (Prev == NULL) {
    Parent->Child = Node;
  } else {
    Prev->Next = Node;
    Node->Prev = Prev;
  }
  return Node;
}

CONST CHAR8 *ParseValue(JsonNode *Item, CONST CHAR8 *Value, UINT32 Level);

// Whether Value begins with the N characters of Word. A byte is read only
// after the one before it matched, so a NUL stops the comparison.
inline bool IsWord(CONST CHAR8 *Value, CONST CHAR8 *Word, UINTN N) {
  for (UINTN i = 1; i < N; ++i) {  // the caller's switch has matched the first
    if (Value[i] != Word[i]) return false;
  }
  return true;
}

CONST CHAR8 *ParseArray(JsonNode *Item, CONST CHAR8 *Value, UINT32 Level) {
  if (*Value != '[' || Level > JSON_MAX_NESTING) {
    JsonErrorPosition = Value;
    return NULL;
  }
  Item->Type = JsonArray;
  Value = SkipSpace(Value + 1);
  if (*Value == ']') return Value + 1;

  JsonNode *Last = NULL;
  for (;;) {
    // Linked before it is filled, so a failure below is freed with the tree.
    Value = SkipSpace(Value);
    Last = AppendNode(Item, Last, StartsNumber(*Value));
    if (Last == NULL) return NULL;
    Value = ParseValue(Last, Value, Level);
    if (Value == NULL) return NULL;
    Value = SkipSpace(Value);
    if (*Value != ',') break;
    ++Value;
  }
  if (*Value != ']') {
    JsonErrorPosition = Value;
    return NULL;
  }
  return Value + 1;
}

CONST CHAR8 *ParseObject(JsonNode *Item, CONST CHAR8 *Value, UINT32 Level) {
  if (*Value != '{' || Level > JSON_MAX_NESTING) {
    JsonErrorPosition = Value;
    return NULL;
  }
  Item->Type = JsonObject;
  Value = SkipSpace(Value + 1);
  if (*Value == '}') return Value + 1;

  JsonNode *Last = NULL;
  for (;;) {
    // The key is found before the member's node is made, so the node can be
    // sized for its value; the node is still allocated before the key's
    // text, and every failure is the one the steps in order would give.
    Value = SkipSpace(Value);
    StringSpan Key;
    if (*Value != '"') {
      if (AppendNode(Item, Last, false) == NULL) return NULL;
      JsonErrorPosition = Value;
      return NULL;
    }
    if (!ScanString(Value + 1, &Key)) return NULL;
    CONST CHAR8 *Colon = SkipSpace(AfterString(Key));
    CONST CHAR8 *Member = *Colon == ':' ? SkipSpace(Colon + 1) : Colon;
    Last = AppendNode(Item, Last, *Colon == ':' && StartsNumber(*Member));
    if (Last == NULL) return NULL;
    Last->Name = MakeString(Key);
    if (Last->Name == NULL) return NULL;
    if (*Colon != ':') {
      JsonErrorPosition = Colon;
      return NULL;
    }
    Value = ParseValue(Last, Member, Level);
    if (Value == NULL) return NULL;
    Value = SkipSpace(Value);
    if (*Value != ',') break;
    ++Value;
  }
  if (*Value != '}') {
    JsonErrorPosition = Value;
    return NULL;
  }
  return Value + 1;
}

CONST CHAR8 *ParseValue(JsonNode *Item, CONST CHAR8 *Value, UINT32 Level) {
  if (Value == NULL) return NULL;
  switch (*Value) {
    case 'n':
      if (IsWord(Value, "null", 4)) {
        Item->Type = JsonNull;
        return Value + 4;
      }
      break;
    case 'f':
      if (IsWord(Value, "false", 5)) {
        Item->Type = JsonFalse;
        return Value + 5;
      }
      break;
    case 't':
      if (IsWord(Value, "true", 4)) {
        Item->Type = JsonTrue;
        Item->ValueInt = 1;
        return Value + 4;
      }
      break;
    case '"':
      return ParseStringValue(Item, Value);
    case '-':
    case '0' ... '9':
      return JsonParseNumber(Item, Value);
    case '[':
      return ParseArray(Item, Value, Level + 1);
    case '{':
      return ParseObject(Item, Value, Level + 1);
    default:
      break;
  }
  JsonErrorPosition = Value;
  return NULL;
}

}  // namespace

CONST CHAR8 *EFIAPI JsonParseNumber(IN OUT JsonNode *Item, IN CONST CHAR8 *Value) {
  CONST CHAR8 *p = Value;
  bool Negative = false;
  if (*p == '-') {
    Negative = true;
    ++p;
  }
  if (*p == '0') ++p;
  UINT64 Integer = 0;
  UINTN IntegerDigits = 0;
  if (*p >= '1' && *p <= '9') {
    CONST CHAR8 *First = p;
    while (IsDigit(*p)) Integer = Integer * 10 + (UINT64)(*p++ - '0');
    IntegerDigits = (UINTN)(p - First);
  }
  UINT32 Form = 1;
  UINT32 Fraction = 0;
  UINTN FractionDigits = 0;
  if (*p == '.' && IsDigit(p[1])) {
    CONST CHAR8 *First = ++p;
    while (IsDigit(*p)) Fraction = Fraction * 10 + (UINT32)(*p++ - '0');
    FractionDigits = (UINTN)(p - First);
    Form = 2;
  }
  UINT32 Exponent = 0;
  UINTN ExponentDigits = 0;
  bool ExponentNegative = false;
  if (*p == 'e' || *p == 'E') {
    Form = 2;
    ++p;
    if (*p == '+' || *p == '-') ExponentNegative = (*p++ == '-');
    CONST CHAR8 *First = p;
    while (IsDigit(*p)) Exponent = Exponent * 10 + (UINT32)(*p++ - '0');
    ExponentDigits = (UINTN)(p - First);
  }

  Item->Type = JsonNumber | JsonHasExactNumber;
  Item->NumberForm = Form;
  Item->ValueInt = Negative ? (INT64)(0 - Integer) : (INT64)Integer;
  Item->Fraction = Fraction;
  Item->Exponent = ExponentNegative ? (INT32)(0 - Exponent) : (INT32)Exponent;
  Item->ParsedValueInt = Item->ValueInt;
  Item->ParsedFraction = Item->Fraction;
  Item->ParsedExponent = Item->Exponent;
  Item->NegativeSign = Negative ? 1 : 0;
  Item->FractionDigits = (UINT16)FractionDigits;

  // Up to 18 integer and 9 fraction or exponent digits the fields hold
  // exactly; beyond that the text itself is kept (rare in Redfish, where
  // numbers are counts, sizes and short readings).
  if (IntegerDigits > 18 || FractionDigits > 9 || ExponentDigits > 9) {
    CONST CHAR8 *End = p;
    // A bare exponent marker adds nothing; leave it out so the text stays JSON.
    while (End > Value && (End[-1] == 'e' || End[-1] == 'E' || End[-1] == '+' || End[-1] == '-')) --End;
    UINTN Length = (UINTN)(End - Value);
    CHAR8 *Text = static_cast<CHAR8 *>(JsonParserAllocate(Length + 1));
    if (Text == NULL) return NULL;
    CopyMem(Text, Value, Length);
    Text[Length] = 0;
    Item->NumberText = Text;
  }
  return p;
}

CONST CHAR8 *EFIAPI JsonParseValue(IN OUT JsonNode *Item, IN CONST CHAR8 *Value) { return ParseValue(Item, Value, 0); }
CONST CHAR8 *EFIAPI JsonParseArray(IN OUT JsonNode *Item, IN CONST CHAR8 *Value) { return ParseArray(Item, Value, 1); }
CONST CHAR8 *EFIAPI JsonParseObject(IN OUT JsonNode *Item, IN CONST CHAR8 *Value) { return ParseObject(Item, Value, 1); }

JsonNode *EFIAPI JsonParse(IN CONST CHAR8 *Text OPTIONAL) {
  JsonErrorPosition = NULL;
  JsonOutOfResources = FALSE;
  JsonNode *Root = JsonNewNode();
  if (Root == NULL) {
    JsonOutOfResources = TRUE;
    return NULL;
  }
  if (Text == NULL || ParseValue(Root, SkipSpace(Text), 0) == NULL) {
    JsonDelete(Root);
    return NULL;
  }
  return Root;
}
