// The parser: BMC response text to a JsonNode tree. Every byte the BMC sends
// passes through here, so it reads each byte at most a couple of times, never
// past the input's NUL, and allocates only the blocks the tree keeps.
#include "JsonNodeRecord.h"
#include "JsonParseText.h"

using namespace JsonText;

namespace {

// Links a fresh zero-filled node after Prev, or as Parent's first child.
// Inline, with the pool call and the clearing at a size known here: it runs
// once per value.
__attribute__((always_inline)) inline JsonNode *AppendNode(JsonNode *Parent, JsonNode *Prev) {
  auto *Node = static_cast<JsonNode *>(JsonParserAllocate(sizeof(JsonNode)));
  if (Node == NULL) return NULL;
  ClearNodeRecord(Node);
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
    Last = AppendNode(Item, Last);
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
    // Linked before its key is read, like an array's element.
    Value = SkipSpace(Value);
    Last = AppendNode(Item, Last);
    if (Last == NULL) return NULL;
    if (*Value != '"') {
      JsonErrorPosition = Value;
      return NULL;
    }
    StringSpan Key;
    if (!ScanString(Value + 1, &Key)) return NULL;
    Last->Name = MakeString(Key);
    if (Last->Name == NULL) return NULL;
    CONST CHAR8 *Colon = SkipSpace(AfterString(Key));
    if (*Colon != ':') {
      JsonErrorPosition = Colon;
      return NULL;
    }
    Value = ParseValue(Last, SkipSpace(Colon + 1), Level);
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

namespace {

// Whether the fields leave out something the text said: the sign of a number
// whose integer part is 0 (-0.5), zeros that begin a fraction (.05), and
// runs of digits long enough to wrap. Up to 18 integer and 9 fraction or
// exponent digits the fields hold exactly; long runs are rare in Redfish,
// where numbers are counts, sizes and short readings.
inline bool FieldsLoseText(CONST NumberScan &n) {
  return (n.Negative && n.IntegerValue == 0) || n.IntegerDigits > 18 || n.FractionDigits > 9 || n.ExponentDigits > 9 ||
         (n.FractionValue != 0 && n.FractionText[0] == '0');
}

// The number as JSON text with what the fields read from it: the integer
// digits without the passed-over '0' ("0" when there are none), the fraction
// digits, and the exponent only when it has digits. So the kept text is a
// valid JSON number even where the input was not (012, -.5, 1e).
CHAR8 *KeepNumberText(CONST NumberScan &n) {
  UINTN Length = (n.Negative ? 1 : 0) + (n.IntegerDigits != 0 ? n.IntegerDigits : 1) +
                 (n.FractionDigits != 0 ? 1 + n.FractionDigits : 0) + (n.ExponentDigits != 0 ? 2 + n.ExponentDigits : 0);
  auto *Text = static_cast<CHAR8 *>(JsonParserAllocate(Length + 1));
  if (Text == NULL) return NULL;
  CHAR8 *o = Text;
  if (n.Negative) *o++ = '-';
  if (n.IntegerDigits == 0) {
    *o++ = '0';
  } else {
    CopyMem(o, n.Integer, n.IntegerDigits);
    o += n.IntegerDigits;
  }
  if (n.FractionDigits != 0) {
    *o++ = '.';
    CopyMem(o, n.FractionText, n.FractionDigits);
    o += n.FractionDigits;
  }
  if (n.ExponentDigits != 0) {
    *o++ = *n.Marker;
    if (n.ExponentNegative) *o++ = '-';
    CopyMem(o, n.ExponentText, n.ExponentDigits);
    o += n.ExponentDigits;
  }
  *o = 0;
  return Text;
}

}  // namespace

// Writes the shared fields and, when they lose part of the text, the text
// into ValueString; a ValueString the node already holds is left as it is
// (the printer ignores it unless it agrees with the fields).
CONST CHAR8 *EFIAPI JsonParseNumber(IN OUT JsonNode *Item, IN CONST CHAR8 *Value) {
  NumberScan n;
  ScanNumber(Value, &n);
  Item->Type = JsonNumber;
  Item->NumberForm = n.Form();
  Item->ValueInt = n.ValueInt();
  Item->Fraction = n.FractionValue;
  Item->Exponent = n.Exponent();
  if (FieldsLoseText(n) && Item->ValueString == NULL) {
    CHAR8 *Text = KeepNumberText(n);
    if (Text == NULL) return NULL;
    Item->ValueString = Text;
  }
  return n.End;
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
