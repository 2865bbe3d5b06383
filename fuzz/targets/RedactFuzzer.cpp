// The redactor: a known secret, written into fuzzed text in any JSON
// escaping (up to three rounds deep, each character spelled its own way),
// never survives a scrub. Survival is judged by a plain decoder, written
// apart from the redactor's: the scrubbed text, and the same text with one,
// two or three rounds of escaping undone, must not hold the secret. A token
// learned from a body's token member is held to the same rule.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Redact.h"

namespace {

struct Input {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  bool Empty() const { return at >= size; }
};

// Length of the well-formed UTF-8 character at s[i], 0 when there is none
// (overlong forms and surrogates refused).
size_t CharLength(const std::string &s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || s.size() - i < n) return 0;
  uint32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return n;
}

uint32_t CodePoint(const std::string &s, size_t i, size_t n) {
  if (n == 1) return static_cast<unsigned char>(s[i]);
  uint32_t cp = static_cast<unsigned char>(s[i]) & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

void PutUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

void PutU(std::string &out, uint32_t unit, bool upper) {
  static const char *lower = "0123456789abcdef", *upperDigits = "0123456789ABCDEF";
  const char *d = upper ? upperDigits : lower;
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += d[unit >> shift & 0xF];
}

// One round of JSON string escaping, each character spelled as the input
// chooses; a quote, a backslash and a control character are always escaped.
std::string Escape(const std::string &s, Input &in) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = CharLength(s, i);
    if (n == 0) {  // a stray byte of the text around the secret
      out += s[i++];
      continue;
    }
    const uint32_t cp = CodePoint(s, i, n);
    const uint8_t choice = in.Byte();
    const bool must = cp == '"' || cp == '\\' || cp < 0x20;
    if (!must && choice % 3 == 0) {
      out.append(s, i, n);
    } else if (choice % 3 == 1 && (cp == '"' || cp == '\\' || cp == '/' || cp == '\n' || cp == '\t' ||
                                   cp == '\r' || cp == '\b' || cp == '\f')) {
      static const char *shortForm = "\"\"\\\\//\nn\tt\rr\bb\ff";
      for (const char *p = shortForm; *p; p += 2)
        if (uint32_t(static_cast<unsigned char>(*p)) == cp) out += '\\', out += p[1];
    } else if (cp >= 0x10000) {
      PutU(out, 0xD800 + ((cp - 0x10000) >> 10), choice & 4);
      PutU(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), choice & 8);
    } else {
      PutU(out, cp, choice & 4);
    }
    i += n;
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Hex4(const std::string &s, size_t at, uint32_t &v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = Hex(s[at + k]);
    if (h < 0) return false;
    v = v << 4 | uint32_t(h);
  }
  return true;
}

// One round of unescaping, as a lenient reader does it: a backslash that
// starts no valid escape is kept, a lone surrogate is kept as itself.
std::string Unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[i + 1];
    const char *simple = "\"\"\\\\//b\bf\fn\nr\rt\t";
    bool done = false;
    for (const char *p = simple; *p; p += 2) {
      if (*p == e) {
        out += p[1];
        ++i;
        done = true;
        break;
      }
    }
    if (done) continue;
    uint32_t v = 0;
    if (e != 'u' || !Hex4(s, i + 2, v)) {
      out += '\\';
      continue;
    }
    i += 5;
    uint32_t low = 0;
    if (v >= 0xD800 && v < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u' && Hex4(s, i + 3, low) &&
        low >= 0xDC00 && low < 0xE000) {
      v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    PutUtf8(out, v);
  }
  return out;
}

void ExpectGone(const std::string &scrubbed, const std::string &secret) {
  std::string text = scrubbed;
  for (int round = 0; round <= 3; ++round) {
    if (text.find(secret) != std::string::npos) __builtin_trap();
    text = Unescape(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  // The secret: a length byte, then that many bytes of well-formed UTF-8.
  const size_t length = 3 + in.Byte() % 24;
  std::string secret;
  while (secret.size() < length && !in.Empty()) secret += char(in.Byte());
  if (secret.size() < length) return 0;
  for (size_t i = 0; i < secret.size();) {
    const size_t n = CharLength(secret, i);
    if (n == 0) return 0;
    i += n;
  }
  // A secret that could be spelled by the redaction mark itself cannot be
  // told apart from it.
  const std::string mark = calyra::sim::kRedacted;
  if (secret.find_first_of("<>") != std::string::npos || mark.find(secret) != std::string::npos) return 0;
  // Nor can a secret holding a backslash be told apart from the escape
  // syntax of arbitrary text around it: pieces of "\u005c" and the like,
  // unescaped round after round, spell it anew ("u0\" out of noise). Such a
  // secret is scrubbed in every escaping of itself (the unit tests), not
  // against text built to spell it.
  if (secret.find('\\') != std::string::npos) return 0;

  const uint8_t flags = in.Byte();
  const int rounds = flags & 3;
  const bool asToken = flags & 4;
  const size_t split = in.Byte();
  std::string around;
  std::string encoded = secret;
  for (int r = 0; r < rounds; ++r) encoded = Escape(encoded, in);
  while (!in.Empty()) around += char(in.Byte());
  const size_t cut = around.empty() ? 0 : split % (around.size() + 1);
  const std::string text = around.substr(0, cut) + encoded + around.substr(cut);

  calyra::sim::Redactor redactor;
  if (asToken) {
    // Learned as a session token from a body, the way a BMC hands one out.
    std::string first = Escape(secret, in);
    const std::string body = "{\"SessionToken\":\"" + first + "\"}";
    ExpectGone(redactor.Body(body), secret);
  } else {
    redactor.AddSecret(secret);
  }
  const std::string scrubbed = redactor.Scrub(text);
  ExpectGone(scrubbed, secret);
  // Checked before Body() learns whatever else the text holds in token
  // members: the redactor's own test agrees with its scrub.
  if (redactor.HoldsSecret(scrubbed)) __builtin_trap();
  ExpectGone(redactor.Body(text), secret);
  return 0;
}
