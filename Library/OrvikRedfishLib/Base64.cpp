// Base64 for the Basic authorization header.
#include "OrvikRedfishLib.h"

namespace {
constexpr CHAR8 kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// A NULL or too small Destination puts the needed size in Written and returns BASE64_ERROR_BUFFER,
// so a caller can ask for the size first. The output gets no terminating NUL.
INT32 EFIAPI Base64Encode(OUT UINT8 *Destination OPTIONAL, IN UINTN DestinationSize, OUT UINTN *Written,
                          IN CONST UINT8 *Source, IN UINTN SourceLength) {
  if (Written == NULL || (Source == NULL && SourceLength != 0)) return BASE64_ERROR_BUFFER;
  // Rounded up without adding to SourceLength, which could wrap; 4 bytes make 2 groups, so 8
  // characters.
  UINTN Groups = SourceLength / 3 + (SourceLength % 3 != 0 ? 1 : 0);
  // From 2^62 groups on, the multiplication by 4 below would wrap to a small size.
  if (Groups >= ((UINTN)1 << 62)) {
    *Written = ~(UINTN)0;
    return BASE64_ERROR_BUFFER;
  }
  UINTN Needed = Groups * 4;
  if (Destination == NULL || DestinationSize < Needed) {
    *Written = Needed;
    return BASE64_ERROR_BUFFER;
  }
  UINT8 *o = Destination;
  UINTN i = 0;
  for (; i + 3 <= SourceLength; i += 3) {
    UINT32 v = ((UINT32)Source[i] << 16) | ((UINT32)Source[i + 1] << 8) | Source[i + 2];
    *o++ = (UINT8)kAlphabet[(v >> 18) & 63];
    *o++ = (UINT8)kAlphabet[(v >> 12) & 63];
    *o++ = (UINT8)kAlphabet[(v >> 6) & 63];
    *o++ = (UINT8)kAlphabet[v & 63];
  }
  UINTN Rest = SourceLength - i;
  if (Rest != 0) {
    // Absent bytes count as zero bits: the single byte 0x4D becomes "TQ==".
    UINT32 v = (UINT32)Source[i] << 16;
    if (Rest == 2) v |= (UINT32)Source[i + 1] << 8;
    *o++ = (UINT8)kAlphabet[(v >> 18) & 63];
    *o++ = (UINT8)kAlphabet[(v >> 12) & 63];
    *o++ = Rest == 2 ? (UINT8)kAlphabet[(v >> 6) & 63] : (UINT8)'=';
    *o++ = '=';
  }
  *Written = (UINTN)(o - Destination);
  return 0;
}
