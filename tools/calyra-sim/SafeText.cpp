#include "SafeText.h"

#include <cstdint>
#include <cstdio>

namespace calyra::sim {
namespace {

// Length of the well-formed sequence starting at bytes[at], 0 when there is
// none; *cp gets its code point.
size_t Utf8Sequence(std::string_view bytes, size_t at, uint32_t *cp) {
  const auto b = [&](size_t i) { return uint8_t(bytes[at + i]); };
  const uint8_t lead = b(0);
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((lead & 0xE0) == 0xC0) n = 2, min = 0x80, *cp = lead & 0x1F;
  else if ((lead & 0xF0) == 0xE0) n = 3, min = 0x800, *cp = lead & 0x0F;
  else if ((lead & 0xF8) == 0xF0) n = 4, min = 0x10000, *cp = lead & 0x07;
  else return 0;
  if (at + n > bytes.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b(i) & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return n;
}

void Hex(std::string &out, uint8_t byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", byte);
  out += buf;
}

template <bool kTerminal>
std::string Escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    uint32_t cp = 0;
    size_t n = Utf8Sequence(bytes, at, &cp);
    if (n == 0) {
      Hex(out, uint8_t(bytes[at]));
      ++at;
      continue;
    }
    if (kTerminal && ((cp < 0x20 && cp != '\t') || cp == 0x7F)) {
      Hex(out, uint8_t(cp));
    } else if (kTerminal && cp >= 0x80 && cp < 0xA0) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%02X}", unsigned(cp));
      out += buf;
    } else {
      out.append(bytes.substr(at, n));
    }
    at += n;
  }
  return out;
}

}  // namespace

bool IsUtf8(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    uint32_t cp = 0;
    size_t n = Utf8Sequence(bytes, at, &cp);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string EscapeNonUtf8(std::string_view bytes) { return IsUtf8(bytes) ? std::string(bytes) : Escape<false>(bytes); }

std::string TerminalSafe(std::string_view bytes) { return Escape<true>(bytes); }

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (size_t rest = bytes.size() - i; rest != 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void MakeUtf8(nlohmann::json &tree) {
  if (tree.is_string()) {
    std::string &s = tree.get_ref<std::string &>();
    if (!IsUtf8(s)) s = Escape<false>(s);
  } else if (tree.is_array()) {
    for (nlohmann::json &item : tree) MakeUtf8(item);
  } else if (tree.is_object()) {
    bool keysValid = true;
    for (auto it = tree.begin(); it != tree.end(); ++it) keysValid &= IsUtf8(it.key());
    if (!keysValid) {
      nlohmann::json fixed = nlohmann::json::object();
      for (auto it = tree.begin(); it != tree.end(); ++it) fixed[EscapeNonUtf8(it.key())] = std::move(it.value());
      tree = std::move(fixed);
    }
    for (auto it = tree.begin(); it != tree.end(); ++it) MakeUtf8(it.value());
  }
}

}  // namespace calyra::sim
