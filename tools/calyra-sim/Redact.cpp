#include "Redact.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

namespace calyra::sim {
namespace {

// ASCII only, as the names searched for are: no locale call per byte.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != lower[i]) return false;
  return true;
}

// A lower-case needle anywhere in the text, in any case, without a lowered
// copy of a whole body: the first letter found in either case by memchr,
// the rest compared there.
bool ContainsNoCase(std::string_view text, std::string_view lowerNeedle) {
  if (lowerNeedle.empty()) return true;
  if (text.size() < lowerNeedle.size()) return false;
  const char lower = lowerNeedle[0];
  const char upper = lower >= 'a' && lower <= 'z' ? char(lower - 'a' + 'A') : lower;
  const std::string_view rest = lowerNeedle.substr(1);
  for (char c : {lower, upper}) {
    if (c == upper && upper == lower) break;
    const size_t last = text.size() - lowerNeedle.size();
    for (size_t at = text.find(c); at != std::string_view::npos && at <= last; at = text.find(c, at + 1)) {
      if (EqualsNoCase(text.substr(at + 1, rest.size()), rest)) return true;
    }
  }
  return false;
}

bool IsSecretMember(const std::string &name) {
  return ContainsNoCase(name, "password") || EqualsNoCase(name, "token") || EqualsNoCase(name, "x-auth-token");
}

// Finds, in one pass over a JSON text, the scalar values of members whose
// names speak of passwords or tokens, so they can be replaced where they
// stand and every other byte kept as the peer sent it. Member names are
// compared decoded, so an escape does not hide one. A member holding an
// object or array is searched inside instead. Anything that is not one JSON
// value is refused, and only the known secrets are scrubbed from it then.
class SecretValueScanner {
 public:
  explicit SecretValueScanner(std::string_view text) : s_(text) {}

  // The byte ranges to replace, in order; false when the text is not JSON.
  bool Scan(std::vector<std::pair<size_t, size_t>> &spans) {
    spans_ = &spans;
    SkipSpace();
    if (!Value(0, false)) return false;
    SkipSpace();
    return i_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 512;

  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool Value(int depth, bool secret) {
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    const size_t start = i_;
    switch (s_[i_]) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"':
        if (!String(nullptr)) return false;
        break;
      default:
        if (!Literal()) return false;
        break;
    }
    if (secret) spans_->emplace_back(start, i_);
    return true;
  }

  bool Object(int depth) {
    ++i_;
    SkipSpace();
    if (At('}')) return ++i_, true;
    for (;;) {
      if (!At('"')) return false;
      name_.clear();
      if (!String(&name_)) return false;
      const bool secret = IsSecretMember(name_);
      SkipSpace();
      if (!At(':')) return false;
      ++i_;
      SkipSpace();
      if (!Value(depth + 1, secret)) return false;
      bool more = false;
      if (!Next('}', more)) return false;
      if (!more) return true;
    }
  }

  bool Array(int depth) {
    ++i_;
    SkipSpace();
    if (At(']')) return ++i_, true;
    for (;;) {
      if (!Value(depth + 1, false)) return false;
      bool more = false;
      if (!Next(']', more)) return false;
      if (!more) return true;
    }
  }

  // What follows a member or an element: a comma and more of them, or the
  // closing bracket; false for anything else.
  bool Next(char close, bool &more) {
    SkipSpace();
    if (At(',')) {
      ++i_;
      SkipSpace();
      more = true;
      return true;
    }
    if (!At(close)) return false;
    ++i_;
    more = false;
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Hex4(uint32_t &v) {
    if (s_.size() - i_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = Hex(s_[i_ + k]);
      if (h < 0) return false;
      v = v << 4 | uint32_t(h);
    }
    i_ += 4;
    return true;
  }

  static void PutUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | cp >> 6));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | cp >> 12));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | cp >> 18));
      out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  // A string from its opening quote; decoded into out when one is given.
  bool String(std::string *out) {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      uint32_t cp = 0;
      switch (e) {
        case '"': case '\\': case '/': cp = uint32_t(e); break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u': {
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low = 0;
            if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return false;
          }
          break;
        }
        default:
          return false;
      }
      if (out) PutUtf8(*out, cp);
    }
    return false;
  }

  // A number, true, false or null.
  bool Literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (At('-')) ++i_;
    if (At('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (At('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (At('e') || At('E')) {
      ++i_;
      if (At('+') || At('-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string name_;
  std::vector<std::pair<size_t, size_t>> *spans_ = nullptr;
};

}  // namespace

bool Redactor::IsCredentialHeader(std::string_view name) {
  for (std::string_view n : {"authorization", "x-auth-token", "proxy-authorization", "cookie", "set-cookie"})
    if (EqualsNoCase(name, n)) return true;
  return false;
}

void Redactor::AddSecret(const std::string &secret) {
  if (secret.size() < 3) return;  // a two-letter "secret" would scrub ordinary text
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.push_back(secret);
  // Longer first, so a secret inside another does not leave a remainder.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
}

void Redactor::ScrubInPlace(std::string &text) const {
  for (const std::string &s : secrets_) {
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + std::char_traits<char>::length(kRedacted))) {
      text.replace(at, s.size(), kRedacted);
    }
  }
}

bool Redactor::HoldsSecret(std::string_view text) const {
  for (const std::string &s : secrets_)
    if (text.find(s) != std::string_view::npos) return true;
  return false;
}

std::string Redactor::Scrub(std::string text) const {
  ScrubInPlace(text);
  return text;
}

std::string Redactor::HeaderValue(std::string_view name, std::string_view value) const {
  std::string out;
  HeaderValueInto(name, value, out);
  return out;
}

void Redactor::HeaderValueInto(std::string_view name, std::string_view value, std::string &out) const {
  if (IsCredentialHeader(name)) {
    out.assign(kRedacted);
    return;
  }
  out.assign(value);
  ScrubInPlace(out);
}

std::string Redactor::Body(std::string body) const {
  // Without an escape, a member name is its bytes in the text, so a body
  // that names no password or token anywhere has no member to redact and
  // need not be scanned.
  if (body.find('\\') == std::string::npos) {
    if (!ContainsNoCase(body, "password") && !ContainsNoCase(body, "token")) {
      ScrubInPlace(body);
      return body;
    }
  }
  std::vector<std::pair<size_t, size_t>> spans;
  if (SecretValueScanner(body).Scan(spans) && !spans.empty()) {
    std::string out;
    out.reserve(body.size());
    size_t from = 0;
    for (const auto &[start, end] : spans) {
      out.append(body, from, start - from).append("\"").append(kRedacted).append("\"");
      from = end;
    }
    out.append(body, from, std::string::npos);
    body = std::move(out);
  }
  ScrubInPlace(body);
  return body;
}

}  // namespace calyra::sim
