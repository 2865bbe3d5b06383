#include "Redact.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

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

bool RedactMembers(nlohmann::json &j) {
  bool changed = false;
  if (j.is_object()) {
    for (auto &[key, value] : j.items()) {
      if (IsSecretMember(key) && !value.is_object() && !value.is_array()) {
        value = kRedacted;
        changed = true;
      } else {
        changed |= RedactMembers(value);
      }
    }
  } else if (j.is_array()) {
    for (auto &v : j) changed |= RedactMembers(v);
  }
  return changed;
}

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
  // need not be parsed.
  if (body.find('\\') == std::string::npos) {
    if (!ContainsNoCase(body, "password") && !ContainsNoCase(body, "token")) {
      ScrubInPlace(body);
      return body;
    }
  }
  auto j = nlohmann::json::parse(body, nullptr, false);
  // Re-printed only when something was redacted, so ordinary bodies keep
  // their bytes as the peer sent them.
  if (!j.is_discarded() && (j.is_object() || j.is_array()) && RedactMembers(j)) {
    return Scrub(j.dump());
  }
  ScrubInPlace(body);
  return body;
}

}  // namespace calyra::sim
