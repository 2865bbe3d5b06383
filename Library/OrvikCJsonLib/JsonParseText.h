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
