// The printer: a JsonNode tree to JSON text, formatted with tabs for the
// inventory upload. The bytes are fixed by what the BMC expects; to get them
// fast the tree is measured first and then written once into one exactly
// sized pool block, instead of a block per value copied into its parent.
#include "OrvikCJsonLib.h"

#include "JsonParseText.h"
#include "Library/BaseMemoryLib.h"
#include "Library/MemoryAllocationLib.h"

namespace {

// Extra output bytes per input byte of a quoted string: 1 for the short
// escapes, 5 for the other control bytes (\u00XX), 0 for everything else.
struct EscapeTable {
  UINT8 Extra[256];
};
constexpr EscapeTable MakeEscapeTable() {
  EscapeTable t{};
  for (int c = 1; c < 0x20; ++c) t.Extra[c] = 5;
  t.Extra[(int)'"'] = 1;
  t.Extra[(int)'\\'] = 1;
  t.Extra[0x08] = 1;
  t.Extra[0x0C] = 1;
  t.Extra[0x0A] = 1;
  t.Extra[0x0D] = 1;
  t.Extra[0x09] = 1;
  return t;
}
constexpr EscapeTable kEscape = MakeEscapeTable();

constexpr bool IsRawNumberChar(UINT8 c) { return c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'E' || c == 'e'; }

UINTN DecimalDigits(UINT64 v) {
  UINTN n = 1;
  while (v >= 10000) {
    v /= 10000;
    n += 4;
  }
  if (v >= 10) ++n;
  if (v >= 100) ++n;
  if (v >= 1000) ++n;
  return n;
}

UINTN SignedLength(INT64 v) {
  return v < 0 ? 1 + DecimalDigits(0 - (UINT64)v) : DecimalDigits((UINT64)v);
}

// Writes v in exactly Width digits (zero-padded on the left).
CHAR8 *PutDigits(CHAR8 *o, UINT64 v, UINTN Width) {
  CHAR8 *e = o + Width;
  for (CHAR8 *q = e; q > o;) {
    *--q = (CHAR8)('0' + v % 10);
    v /= 10;
  }
  return e;
}

CHAR8 *PutSigned(CHAR8 *o, INT64 v) {
  UINT64 m = (UINT64)v;
  if (v < 0) {
    *o++ = '-';
    m = 0 - m;
  }
  return PutDigits(o, m, DecimalDigits(m));
}

// A number node's ValueString, when it is a JSON number that reads back to
// the node's fields: the parser's kept text, still true to the fields. NULL
// otherwise, and the fields are printed. Only the string is read, up to its
// NUL, so any node may come here, whoever made it.
const CHAR8 *KeptNumberText(const JsonNode *n) {
  const CHAR8 *s = n->ValueString;
  if (s == NULL || !JsonText::IsJsonNumberText(s)) return NULL;
  JsonText::NumberScan r;
  JsonText::ScanNumber(s, &r);
  if (r.ValueInt() != n->ValueInt || r.FractionValue != n->Fraction || r.Exponent() != n->Exponent) return NULL;
  return s;
}

UINTN CStrLength(const CHAR8 *s) {
  const CHAR8 *p = s;
  while (*p != 0) ++p;
  return (UINTN)(p - s);
}

// ---------------------------------------------------------------- numbers
// From the fields: the integer, the fraction's digits (all of Fraction, as
// an unsigned decimal) and the exponent, each of the last two only when not
// 0. Always a valid JSON number.
UINTN NumberSize(const JsonNode *n, const CHAR8 *Kept) {
  if (Kept != NULL) return CStrLength(Kept);
  UINTN s = SignedLength(n->ValueInt);
  if (n->Fraction != 0) s += 1 + DecimalDigits(n->Fraction);
  if (n->Exponent != 0) s += 1 + SignedLength(n->Exponent);
  return s;
}

CHAR8 *PutNumber(CHAR8 *o, const JsonNode *n, const CHAR8 *Kept) {
  if (Kept != NULL) {
    UINTN l = CStrLength(Kept);
    CopyMem(o, Kept, l);
    return o + l;
  }
  o = PutSigned(o, n->ValueInt);
  if (n->Fraction != 0) {
    *o++ = '.';
    o = PutDigits(o, n->Fraction, DecimalDigits(n->Fraction));
  }
  if (n->Exponent != 0) {
    *o++ = 'E';
    o = PutSigned(o, n->Exponent);
  }
  return o;
}

// ---------------------------------------------------------------- strings
UINTN QuotedSize(const CHAR8 *s) {
  if (s == NULL) return 2;
  UINTN n = 2;
  for (const UINT8 *p = (const UINT8 *)s; *p != 0; ++p) n += 1 + kEscape.Extra[*p];
  return n;
}

CHAR8 *PutQuoted(CHAR8 *o, const CHAR8 *s) {
  *o++ = '"';
  if (s != NULL) {
    constexpr CHAR8 kHex[] = "0123456789abcdef";
    for (const UINT8 *p = (const UINT8 *)s; *p != 0; ++p) {
      UINT8 c = *p;
      if (kEscape.Extra[c] == 0) {
        *o++ = (CHAR8)c;
        continue;
      }
      *o++ = '\\';
      switch (c) {
        case '\\': *o++ = '\\'; break;
        case '"': *o++ = '"'; break;
        case 0x08: *o++ = 'b'; break;
        case 0x09: *o++ = 't'; break;
        case 0x0A: *o++ = 'n'; break;
        case 0x0C: *o++ = 'f'; break;
        case 0x0D: *o++ = 'r'; break;
        default:
          *o++ = 'u';
          *o++ = '0';
          *o++ = '0';
          *o++ = kHex[c >> 4];
          *o++ = kHex[c & 15];
          break;
      }
    }
  }
  *o++ = '"';
  return o;
}

// Number text kept in a string goes out bare only if it is a JSON number
// made of the characters such text uses ('-', '.', digits, 'E', 'e');
// anything else would break the document, so it becomes 0. A missing or
// empty text is treated the same way.
bool RawIsNumberText(const CHAR8 *s) {
  if (s == NULL) return false;
  for (const UINT8 *p = (const UINT8 *)s; *p != 0; ++p) {
    if (!IsRawNumberChar(*p)) return false;
  }
  return JsonText::IsJsonNumberText(s);
}
UINTN RawSize(const CHAR8 *s) { return RawIsNumberText(s) ? CStrLength(s) : 1; }
CHAR8 *PutRaw(CHAR8 *o, const CHAR8 *s) {
  if (!RawIsNumberText(s)) {
    *o++ = '0';
    return o;
  }
  UINTN l = CStrLength(s);
  CopyMem(o, s, l);
  return o + l;
}

CHAR8 *PutTabs(CHAR8 *o, UINTN n) {
  while (n-- != 0) *o++ = '\t';
  return o;
}

// ---------------------------------------------------------------- values
// Measure: the exact byte count of a value's text, or false when it cannot be
// printed (unknown kind, nesting past the bound). Put writes what Measure
// counted; it runs only on trees Measure accepted.
bool Measure(const JsonNode *n, UINTN Depth, bool Fmt, UINT32 Level, UINTN *Size);

bool MeasureArray(const JsonNode *n, UINTN Depth, bool Fmt, UINT32 Level, UINTN *Size) {
  if (Level > JSON_MAX_NESTING) return false;
  UINTN s = 2;
  for (const JsonNode *c = n->Child; c != NULL; c = c->Next) {
    if (!Measure(c, Depth + 1, Fmt, Level, &s)) return false;
    if (c->Next != NULL) s += Fmt ? 2 : 1;
  }
  *Size += s;
  return true;
}

bool MeasureObject(const JsonNode *n, UINTN Depth, bool Fmt, UINT32 Level, UINTN *Size) {
  if (Level > JSON_MAX_NESTING) return false;
  if (n->Child == NULL) {
    *Size += Fmt ? 3 + (Depth > 0 ? Depth - 1 : 0) : 2;
    return true;
  }
  UINTN s = Fmt ? 2 + 1 + Depth : 2;  // braces, newline, closing tabs
  for (const JsonNode *c = n->Child; c != NULL; c = c->Next) {
    s += QuotedSize(c->Name) + 1;
    if (!Measure(c, Depth + 1, Fmt, Level, &s)) return false;
    if (Fmt) s += Depth + 1 + 1 + 1;  // tabs, tab after ':', newline
    if (c->Next != NULL) s += 1;
  }
  *Size += s;
  return true;
}

bool Measure(const JsonNode *n, UINTN Depth, bool Fmt, UINT32 Level, UINTN *Size) {
  switch (n->Type & JSON_KIND_MASK) {
    case JsonNull: *Size += 4; return true;
    case JsonFalse: *Size += 5; return true;
    case JsonTrue: *Size += 4; return true;
    case JsonNumber: *Size += NumberSize(n, KeptNumberText(n)); return true;
    case JsonString: *Size += n->StringForm == 1 ? RawSize(n->ValueString) : QuotedSize(n->ValueString); return true;
    case JsonArray: return MeasureArray(n, Depth, Fmt, Level + 1, Size);
    case JsonObject: return MeasureObject(n, Depth, Fmt, Level + 1, Size);
    default: return false;
  }
}

CHAR8 *Put(CHAR8 *o, const JsonNode *n, UINTN Depth, bool Fmt);

CHAR8 *PutLiteral(CHAR8 *o, const char *s, UINTN l) {
  CopyMem(o, s, l);
  return o + l;
}

CHAR8 *PutArray(CHAR8 *o, const JsonNode *n, UINTN Depth, bool Fmt) {
  *o++ = '[';
  for (const JsonNode *c = n->Child; c != NULL; c = c->Next) {
    o = Put(o, c, Depth + 1, Fmt);
    if (c->Next != NULL) {
      *o++ = ',';
      if (Fmt) *o++ = ' ';
    }
  }
  *o++ = ']';
  return o;
}

CHAR8 *PutObject(CHAR8 *o, const JsonNode *n, UINTN Depth, bool Fmt) {
  *o++ = '{';
  if (n->Child == NULL) {
    if (Fmt) {
      *o++ = '\n';
      o = PutTabs(o, Depth > 0 ? Depth - 1 : 0);
    }
    *o++ = '}';
    return o;
  }
  if (Fmt) *o++ = '\n';
  for (const JsonNode *c = n->Child; c != NULL; c = c->Next) {
    if (Fmt) o = PutTabs(o, Depth + 1);
    o = PutQuoted(o, c->Name);
    *o++ = ':';
    if (Fmt) *o++ = '\t';
    o = Put(o, c, Depth + 1, Fmt);
    if (c->Next != NULL) *o++ = ',';
    if (Fmt) *o++ = '\n';
  }
  if (Fmt) o = PutTabs(o, Depth);
  *o++ = '}';
  return o;
}

CHAR8 *Put(CHAR8 *o, const JsonNode *n, UINTN Depth, bool Fmt) {
  switch (n->Type & JSON_KIND_MASK) {
    case JsonNull: return PutLiteral(o, "null", 4);
    case JsonFalse: return PutLiteral(o, "false", 5);
    case JsonTrue: return PutLiteral(o, "true", 4);
    case JsonNumber: return PutNumber(o, n, KeptNumberText(n));
    case JsonString: return n->StringForm == 1 ? PutRaw(o, n->ValueString) : PutQuoted(o, n->ValueString);
    case JsonArray: return PutArray(o, n, Depth, Fmt);
    default: return PutObject(o, n, Depth, Fmt);
  }
}

// One exactly sized block, written once.
CHAR8 *PrintNode(const JsonNode *n, UINTN Depth, bool Fmt) {
  UINTN Size = 0;
  if (n == NULL || !Measure(n, Depth, Fmt, 0, &Size)) return NULL;
  auto *Text = static_cast<CHAR8 *>(AllocatePool(Size + 1));
  if (Text == NULL) return NULL;
  CHAR8 *End = Put(Text, n, Depth, Fmt);
  *End = 0;
  return Text;
}

template <typename SizeFn, typename PutFn>
CHAR8 *PrintText(const CHAR8 *s, SizeFn size, PutFn put) {
  UINTN Size = size(s);
  auto *Text = static_cast<CHAR8 *>(AllocatePool(Size + 1));
  if (Text == NULL) return NULL;
  *put(Text, s) = 0;
  return Text;
}

}  // namespace

CHAR8 *EFIAPI JsonPrintValue(IN CONST JsonNode *Node OPTIONAL, IN UINT32 Depth, IN BOOLEAN Formatted) {
  return PrintNode(Node, Depth, Formatted != FALSE);
}

CHAR8 *EFIAPI JsonPrintNumber(IN CONST JsonNode *Node) {
  if (Node == NULL) return NULL;
  const CHAR8 *Kept = KeptNumberText(Node);
  UINTN Size = NumberSize(Node, Kept);
  auto *Text = static_cast<CHAR8 *>(AllocatePool(Size + 1));
  if (Text == NULL) return NULL;
  *PutNumber(Text, Node, Kept) = 0;
  return Text;
}

CHAR8 *EFIAPI JsonPrintString(IN CONST CHAR8 *Text OPTIONAL) { return PrintText(Text, QuotedSize, PutQuoted); }
CHAR8 *EFIAPI JsonPrintRawString(IN CONST CHAR8 *Text OPTIONAL) { return PrintText(Text, RawSize, PutRaw); }

CHAR8 *EFIAPI JsonPrintArray(IN CONST JsonNode *Node, IN UINT32 Depth, IN BOOLEAN Formatted) {
  if (Node == NULL) return NULL;
  UINTN Size = 0;
  if (!MeasureArray(Node, Depth, Formatted != FALSE, 1, &Size)) return NULL;
  auto *Text = static_cast<CHAR8 *>(AllocatePool(Size + 1));
  if (Text == NULL) return NULL;
  *PutArray(Text, Node, Depth, Formatted != FALSE) = 0;
  return Text;
}

CHAR8 *EFIAPI JsonPrintObject(IN CONST JsonNode *Node, IN UINT32 Depth, IN BOOLEAN Formatted) {
  if (Node == NULL) return NULL;
  UINTN Size = 0;
  if (!MeasureObject(Node, Depth, Formatted != FALSE, 1, &Size)) return NULL;
  auto *Text = static_cast<CHAR8 *>(AllocatePool(Size + 1));
  if (Text == NULL) return NULL;
  *PutObject(Text, Node, Depth, Formatted != FALSE) = 0;
  return Text;
}

CHAR8 *EFIAPI JsonStrDup(IN CONST CHAR8 *Text) {
  if (Text == NULL) return NULL;
  UINTN Length = CStrLength(Text);
  return static_cast<CHAR8 *>(AllocateCopyPool(Length + 1, Text));
}
