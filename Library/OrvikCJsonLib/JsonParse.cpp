// The parser: BMC response text to a JsonNode tree. Every byte the BMC sends
// passes through here, so it reads each byte at most a couple of times, never
// past the input's NUL, and allocates only the blocks the tree keeps.
#include "OrvikCJsonLib.h"

#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"

namespace {

inline bool IsDigit(CHAR8 c) { return (UINT8)(c - '0') < 10; }
// Bytes 0x01 to 0x20 are all whitespace here; NUL ends the input.
inline bool IsSpace(CHAR8 c) { return (UINT8)(c - 1) < 0x20; }

inline CONST CHAR8 *SkipSpace(CONST CHAR8 *p) {
  while (IsSpace(*p)) ++p;
  return p;
}

// Bytes that end a run of plain string text: the closing quote, a backslash
// and the input's NUL.
struct ByteSet {
  UINT8 Has[256];
};
constexpr ByteSet MakeStringStops() {
  ByteSet Set{};
  Set.Has[(UINT8)'"'] = 1;
  Set.Has[(UINT8)'\\'] = 1;
  Set.Has[0] = 1;
  return Set;
}
constexpr ByteSet kStringStop = MakeStringStops();

// The first quote, backslash or NUL at or after p. One table test per byte,
// four to a step; no byte after the one it stops at is read, so the scan
// never passes the input's NUL.
inline CONST CHAR8 *ScanPlain(CONST CHAR8 *p) {
  for (;; p += 4) {
    if (kStringStop.Has[(UINT8)p[0]]) return p;
    if (kStringStop.Has[(UINT8)p[1]]) return p + 1;
    if (kStringStop.Has[(UINT8)p[2]]) return p + 2;
    if (kStringStop.Has[(UINT8)p[3]]) return p + 3;
  }
}

// Most names and values are a few bytes long, where a call to CopyMem costs
// more than the copy: up to 16 bytes move as two overlapping words.
inline VOID CopyText(CHAR8 *Out, CONST CHAR8 *In, UINTN n) {
  if (n >= 8 && n <= 16) {
    UINT64 Head, Tail;
    __builtin_memcpy(&Head, In, 8);
    __builtin_memcpy(&Tail, In + n - 8, 8);
    __builtin_memcpy(Out, &Head, 8);
    __builtin_memcpy(Out + n - 8, &Tail, 8);
  } else if (n >= 4 && n < 8) {
    UINT32 Head, Tail;
    __builtin_memcpy(&Head, In, 4);
    __builtin_memcpy(&Tail, In + n - 4, 4);
    __builtin_memcpy(Out, &Head, 4);
    __builtin_memcpy(Out + n - 4, &Tail, 4);
  } else if (n < 4) {
    for (UINTN i = 0; i < n; ++i) Out[i] = In[i];
  } else {
    CopyMem(Out, In, n);
  }
}

inline INT32 HexValue(CHAR8 c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Links a fresh node after Prev, or as Parent's first child.
JsonNode *AppendNode(JsonNode *Parent, JsonNode *Prev) {
  JsonNode *Node = JsonNewNode();
  if (Node == NULL) return NULL;
  if (Prev == NULL) {
    Parent->Child = Node;
  } else {
    Prev->Next = Node;
    Node->Prev = Prev;
  }
  return Node;
}

CONST CHAR8 *ParseValue(JsonNode *Item, CONST CHAR8 *Value, UINT32 Level);
CONST CHAR8 *ReadString(CONST CHAR8 *Value, CHAR8 **Out);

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
    Last = AppendNode(Item, Last);
    if (Last == NULL) return NULL;
    Value = ParseValue(Last, SkipSpace(Value), Level);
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
    Last = AppendNode(Item, Last);
    if (Last == NULL) return NULL;
    Value = ReadString(SkipSpace(Value), &Last->Name);
    if (Value == NULL) return NULL;
    Value = SkipSpace(Value);
    if (*Value != ':') {
      JsonErrorPosition = Value;
      return NULL;
    }
    Value = ParseValue(Last, SkipSpace(Value + 1), Level);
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
      if (JsonCompareN(Value, "null", 4) == 0) {
        Item->Type = JsonNull;
        return Value + 4;
      }
      break;
    case 'f':
      if (JsonCompareN(Value, "false", 5) == 0) {
        Item->Type = JsonFalse;
        return Value + 5;
      }
      break;
    case 't':
      if (JsonCompareN(Value, "true", 4) == 0) {
        Item->Type = JsonTrue;
        Item->ValueInt = 1;
        return Value + 4;
      }
      break;
    case '"':
      return JsonParseString(Item, Value);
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

// Writes Code as UTF-8; returns the bytes written.
UINTN PutUtf8(CHAR8 *Out, UINT32 Code) {
  if (Code < 0x80) {
    Out[0] = (CHAR8)Code;
    return 1;
  }
  if (Code < 0x800) {
    Out[0] = (CHAR8)(0xC0 | (Code >> 6));
    Out[1] = (CHAR8)(0x80 | (Code & 0x3F));
    return 2;
  }
  if (Code < 0x10000) {
    Out[0] = (CHAR8)(0xE0 | (Code >> 12));
    Out[1] = (CHAR8)(0x80 | ((Code >> 6) & 0x3F));
    Out[2] = (CHAR8)(0x80 | (Code & 0x3F));
    return 3;
  }
  Out[0] = (CHAR8)(0xF0 | (Code >> 18));
  Out[1] = (CHAR8)(0x80 | ((Code >> 12) & 0x3F));
  Out[2] = (CHAR8)(0x80 | ((Code >> 6) & 0x3F));
  Out[3] = (CHAR8)(0x80 | (Code & 0x3F));
  return 4;
}

// Copies the escaped text [p, End) into Out (room for Cap bytes besides the
// NUL). Escapes never reach past End: an escape whose four hex characters
// would run into the closing quote or the input's end contributes nothing and
// the string ends there, so the copy can never outrun the counting pass.
UINTN CopyEscaped(CHAR8 *Out, UINTN Cap, CONST CHAR8 *p, CONST CHAR8 *End) {
  UINTN n = 0;
  while (p < End && n < Cap) {
    if (*p != '\\') {
      // A plain run ends at the next backslash or at End, whose byte is the
      // closing quote or the NUL; the counting pass counted each of its bytes.
      CONST CHAR8 *RunEnd = ScanPlain(p);
      UINTN Run = (UINTN)(RunEnd - p);
      if (Run > Cap - n) Run = Cap - n;
      CopyText(Out + n, p, Run);
      n += Run;
      p += Run;
      continue;
    }
    CHAR8 e = p[1];  // present: the counting pass rejected a trailing backslash
    switch (e) {
      case 'b': Out[n++] = 0x08; p += 2; continue;
      case 'f': Out[n++] = 0x0C; p += 2; continue;
      case 'n': Out[n++] = 0x0A; p += 2; continue;
      case 'r': Out[n++] = 0x0D; p += 2; continue;
      case 't': Out[n++] = 0x09; p += 2; continue;
      case 'u': break;
      default: Out[n++] = e; p += 2; continue;
    }
    if (End - p < 6) return n;
    UINT32 Code = JsonParseHex4(p + 2);
    p += 6;
    if (Code == 0 || (Code >= 0xDC00 && Code <= 0xDFFF)) continue;
    if (Code >= 0xD800 && Code <= 0xDBFF) {
      if (End - p < 2 || p[0] != '\\' || p[1] != 'u') continue;
      if (End - p < 6) return n;
      UINT32 Low = JsonParseHex4(p + 2);
      p += 6;
      if (Low < 0xDC00 || Low > 0xDFFF) continue;
      Code = 0x10000 + (((Code & 0x3FF) << 10) | (Low & 0x3FF));
    }
    if (Cap - n < 4) return n;
    n += PutUtf8(Out + n, Code);
  }
  return n;
}

// Reads the string at Value (which must start with '"') into a new pool
// block; returns the position after it, or NULL.
CONST CHAR8 *ReadString(CONST CHAR8 *Value, CHAR8 **Out) {
  if (*Value != '"') {
    JsonErrorPosition = Value;
    return NULL;
  }
  CONST CHAR8 *Start = Value + 1;
  // Most strings have no escape: one scan finds the end, one copy keeps it.
  CONST CHAR8 *p = ScanPlain(Start);

  CHAR8 *Text;
  if (*p != '\\') {
    UINTN Length = (UINTN)(p - Start);
    Text = static_cast<CHAR8 *>(AllocatePool(Length + 1));
    if (Text == NULL) return NULL;
    CopyText(Text, Start, Length);
    Text[Length] = 0;
  } else {
    // Counting pass: one per character, a backslash passes over the next one.
    // The count is a UINTN, so no length can wrap it into a short buffer.
    UINTN Count = (UINTN)(p - Start);
    while (*p == '\\') {
      if (p[1] == 0) return NULL;
      p += 2;
      ++Count;
      CONST CHAR8 *RunEnd = ScanPlain(p);
      Count += (UINTN)(RunEnd - p);
      p = RunEnd;
    }
    Text = static_cast<CHAR8 *>(AllocatePool(Count + 1));
    if (Text == NULL) return NULL;
    UINTN Written = CopyEscaped(Text, Count, Start, p);
    Text[Written] = 0;
  }
  if (*p == '"') ++p;
  *Out = Text;
  return p;
}

}  // namespace

UINT32 EFIAPI JsonParseHex4(IN CONST CHAR8 *Text) {
  UINT32 Code = 0;
  for (UINTN i = 0; i < 4; ++i) {
    INT32 d = HexValue(Text[i]);
    if (d < 0) return 0;
    Code = (Code << 4) | (UINT32)d;
  }
  return Code;
}

CONST CHAR8 *EFIAPI JsonParseString(IN OUT JsonNode *Item, IN CONST CHAR8 *Value) {
  CHAR8 *Text;
  Value = ReadString(Value, &Text);
  if (Value == NULL) return NULL;
  Item->Type = JsonString;
  Item->ValueString = Text;
  return Value;
}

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
    CHAR8 *Text = static_cast<CHAR8 *>(AllocatePool(Length + 1));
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
  JsonNode *Root = JsonNewNode();
  JsonErrorPosition = NULL;
  if (Root == NULL) return NULL;
  if (Text == NULL || ParseValue(Root, SkipSpace(Text), 0) == NULL) {
    JsonDelete(Root);
    return NULL;
  }
  return Root;
}
