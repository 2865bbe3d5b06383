// Byte-level reading shared by the parser's steps: whitespace, digits and the
// scanning and copying of strings. Inline, as the parser runs these once per
// value and the calls would cost more than the work.
//
// Every scan stops at the input's NUL and reads no byte after the one it
// stops at, so no step reads past the end of the caller's text.
#pragma once
#include "Library/BaseMemoryLib.h"
#include "JsonNodeRecord.h"
#include "Library/MemoryAllocationLib.h"
#include "OrvikCJsonLib.h"

namespace JsonText {

inline bool IsDigit(CHAR8 c) { return (UINT8)(c - '0') < 10; }
// Bytes 0x01 to 0x20 are all whitespace here; NUL ends the input.
inline bool IsSpace(CHAR8 c) { return (UINT8)(c - 1) < 0x20; }
inline bool StartsNumber(CHAR8 c) { return c == '-' || IsDigit(c); }

inline CONST CHAR8 *SkipSpace(CONST CHAR8 *p) {
  while (IsSpace(*p)) ++p;
  return p;
}

// A number's text as the parser reads it: an optional '-', one '0' passed
// over, then digits from the first '1' to '9' gathered with wrapping; a '.'
// counts only before a digit; an exponent marker needs no digits. Bytes from
// 0x80 up are never digits.
struct NumberScan {
  CONST CHAR8 *End;           // the byte after the number
  CONST CHAR8 *Integer;       // first of the integer digits kept (from '1' to '9'), if any
  CONST CHAR8 *FractionText;  // first digit after the point, if any
  CONST CHAR8 *Marker;        // the exponent marker, if any
  CONST CHAR8 *ExponentText;  // first exponent digit, if any
  UINTN IntegerDigits;
  UINTN FractionDigits;
  UINTN ExponentDigits;
  UINT64 IntegerValue;
  UINT32 FractionValue;
  UINT32 ExponentValue;
  bool Negative;
  bool ExponentNegative;

  INT64 ValueInt() const { return Negative ? (INT64)(0 - IntegerValue) : (INT64)IntegerValue; }
  INT32 Exponent() const { return ExponentNegative ? (INT32)(0 - ExponentValue) : (INT32)ExponentValue; }
  UINT32 Form() const { return (FractionDigits != 0 || Marker != NULL) ? 2 : 1; }
};

__attribute__((always_inline)) inline VOID ScanNumber(CONST CHAR8 *p, NumberScan *n) {
  n->Negative = *p == '-';
  if (n->Negative) ++p;
  if (*p == '0') ++p;
  n->Integer = p;
  UINT64 Integer = 0;
  if (*p >= '1' && *p <= '9') {
    while (IsDigit(*p)) Integer = Integer * 10 + (UINT64)(*p++ - '0');
  }
  n->IntegerDigits = (UINTN)(p - n->Integer);
  n->IntegerValue = Integer;
  UINT32 Fraction = 0;
  n->FractionText = p + 1;
  n->FractionDigits = 0;
  if (*p == '.' && IsDigit(p[1])) {
    ++p;
    while (IsDigit(*p)) Fraction = Fraction * 10 + (UINT32)(*p++ - '0');
    n->FractionDigits = (UINTN)(p - n->FractionText);
  }
  n->FractionValue = Fraction;
  UINT32 Exponent = 0;
  n->Marker = NULL;
  n->ExponentText = NULL;
  n->ExponentNegative = false;
  n->ExponentDigits = 0;
  if (*p == 'e' || *p == 'E') {
    n->Marker = p++;
    if (*p == '+' || *p == '-') n->ExponentNegative = (*p++ == '-');
    n->ExponentText = p;
    while (IsDigit(*p)) Exponent = Exponent * 10 + (UINT32)(*p++ - '0');
    n->ExponentDigits = (UINTN)(p - n->ExponentText);
  }
  n->ExponentValue = Exponent;
  n->End = p;
}

// Whether the whole NUL-terminated Text is one number as JSON writes them:
// no leading zeros, digits on both sides of a point, digits after an
// exponent marker, nothing else.
inline bool IsJsonNumberText(CONST CHAR8 *p) {
  if (*p == '-') ++p;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (IsDigit(*p)) ++p;
  } else {
    return false;
  }
  if (*p == '.') {
    if (!IsDigit(*++p)) return false;
    while (IsDigit(*p)) ++p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!IsDigit(*p)) return false;
    while (IsDigit(*p)) ++p;
  }
  return *p == 0;
}

struct ByteSet {
  UINT8 Has[256];
};
// Bytes that end a run of plain string text: the closing quote, a backslash
// and the input's NUL.
constexpr ByteSet MakeStringStops() {
  ByteSet Set{};
  Set.Has[(UINT8)'"'] = 1;
  Set.Has[(UINT8)'\\'] = 1;
  Set.Has[0] = 1;
  return Set;
}
inline constexpr ByteSet kStringStop = MakeStringStops();

// The first quote, backslash or NUL at or after p: one table test per byte,
// four to a step.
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

// A string found in the input but not yet copied: found first, so the caller
// can look past it before it allocates anything.
struct StringSpan {
  CONST CHAR8 *Start;  // the byte after the opening quote
  CONST CHAR8 *End;    // the closing quote or the input's NUL
  UINTN Count;         // bytes of text before the NUL is added
  bool Escaped;
};

// The rest of ScanString once a backslash is met at p.
bool ScanEscaped(CONST CHAR8 *Start, CONST CHAR8 *p, StringSpan *Span);
CHAR8 *MakeEscaped(CONST StringSpan &Span);

// Finds the end of the string whose text begins at Start (after its quote).
// False when a backslash stands right before the input's NUL.
inline bool ScanString(CONST CHAR8 *Start, StringSpan *Span) {
  CONST CHAR8 *p = ScanPlain(Start);
  if (*p == '\\') return ScanEscaped(Start, p, Span);
  *Span = StringSpan{Start, p, (UINTN)(p - Start), false};
  return true;
}

// The string's text as a new NUL-terminated pool block, or NULL when the
// pool is exhausted.
inline CHAR8 *MakeString(CONST StringSpan &Span) {
  if (Span.Escaped) return MakeEscaped(Span);
  auto *Text = static_cast<CHAR8 *>(JsonParserAllocate(Span.Count + 1));
  if (Text == NULL) return NULL;
  CopyText(Text, Span.Start, Span.Count);
  Text[Span.Count] = 0;
  return Text;
}

// The position after the string: past its closing quote, or at the NUL of an
// input that ended inside it.
inline CONST CHAR8 *AfterString(CONST StringSpan &Span) { return Span.End + (*Span.End == '"' ? 1 : 0); }

// The JsonParseString step; the parser inlines it for string values.
inline CONST CHAR8 *ParseStringValue(JsonNode *Item, CONST CHAR8 *Value) {
  if (*Value != '"') {
    JsonErrorPosition = Value;
    return NULL;
  }
  StringSpan Span;
  if (!ScanString(Value + 1, &Span)) return NULL;
  CHAR8 *Text = MakeString(Span);
  if (Text == NULL) return NULL;
  Item->Type = JsonString;
  Item->ValueString = Text;
  return AfterString(Span);
}

}  // namespace JsonText
