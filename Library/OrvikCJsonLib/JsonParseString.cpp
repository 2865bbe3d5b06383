// Strings: the scan that finds a string's end and size, and the copy that
// turns its escapes into bytes. The plain case, no escape, is inline in
// JsonParseText.h; what has escapes comes here.
#include "JsonParseText.h"

using namespace JsonText;

namespace {

inline INT32 HexValue(CHAR8 c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
      // Its first byte may be a quote all the same: a \u escape's four
      // characters can end inside what the counting pass took for another
      // escape, and a quote there is plain text.
      CONST CHAR8 *RunEnd = ScanPlain(p + 1);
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

}  // namespace

namespace JsonText {

bool ScanEscaped(CONST CHAR8 *Start, CONST CHAR8 *p, StringSpan *Span) {
  // Counting pass: one per character, a backslash passes over the next one.
  // The count is a UINTN, so no length can wrap it into a short buffer.
  UINTN Count = (UINTN)(p - Start);
  while (*p == '\\') {
    if (p[1] == 0) return false;
    p += 2;
    ++Count;
    CONST CHAR8 *RunEnd = ScanPlain(p);
    Count += (UINTN)(RunEnd - p);
    p = RunEnd;
  }
  *Span = StringSpan{Start, p, Count, true};
  return true;
}

CHAR8 *MakeEscaped(CONST StringSpan &Span) {
  auto *Text = static_cast<CHAR8 *>(JsonParserAllocate(Span.Count + 1));
  if (Text == NULL) return NULL;
  Text[CopyEscaped(Text, Span.Count, Span.Start, Span.End)] = 0;
  return Text;
}

}  // namespace JsonText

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
  return ParseStringValue(Item, Value);
}
