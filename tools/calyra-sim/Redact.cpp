#include "Redact.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <nlohmann/json.hpp>

namespace calyra::sim {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// A lower-case needle anywhere in the text, in any case, without a lowered
// copy of a whole body.
bool ContainsNoCase(std::string_view text, std::string_view lowerNeedle) {
  return std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(), [](char a, char b) {
           return char(std::tolower(static_cast<unsigned char>(a))) == b;
         }) != text.end();
}

bool IsSecretMember(const std::string &name) {
  std::string n = Lower(name);
  return n.find("password") != std::string::npos || n == "token" || n == "x-auth-token";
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

bool Redactor::IsCredentialHeader(const std::string &name) {
  std::string n = Lower(name);
  return n == "authorization" || n == "x-auth-token" || n == "proxy-authorization" || n == "cookie" ||
         n == "set-cookie";
}

void Redactor::AddSecret(const std::string &secret) {
  if (secret.size() < 3) return;  // a two-letter "secret" would scrub ordinary text
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.push_back(secret);
  // Longer first, so a secret inside another does not leave a remainder.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
}

std::string Redactor::Scrub(std::string text) const {
  for (const std::string &s : secrets_) {
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + std::char_traits<char>::length(kRedacted))) {
      text.replace(at, s.size(), kRedacted);
    }
  }
  return text;
}

std::string Redactor::HeaderValue(const std::string &name, const std::string &value) const {
  return IsCredentialHeader(name) ? std::string(kRedacted) : Scrub(value);
}

std::string Redactor::Body(const std::string &body) const {
  // Without an escape, a member name is its bytes in the text, so a body
  // that names no password or token anywhere has no member to redact and
  // need not be parsed.
  if (body.find('\\') == std::string::npos) {
    if (!ContainsNoCase(body, "password") && !ContainsNoCase(body, "token")) return Scrub(body);
  }
  auto j = nlohmann::json::parse(body, nullptr, false);
  // Re-printed only when something was redacted, so ordinary bodies keep
  // their bytes as the peer sent them.
  if (!j.is_discarded() && (j.is_object() || j.is_array()) && RedactMembers(j)) {
    return Scrub(j.dump());
  }
  return Scrub(body);
}

}  // namespace calyra::sim
