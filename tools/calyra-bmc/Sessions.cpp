#include "Sessions.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace calyra::bmc {

std::string RandomHex(size_t n_bytes) {
  std::string raw(n_bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n_bytes)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void SessionStore::SweepLocked(Clock::time_point now) {
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    if (now - it->second.last_used >= idle_timeout_) {
      it = by_id_.erase(it);
      ++expired_;
    } else {
      ++it;
    }
  }
}

std::optional<SessionStore::Created> SessionStore::Create(const std::string& user) {
  std::lock_guard lock(mu_);
  SweepLocked(Clock::now());
  if (static_cast<int>(by_id_.size()) >= max_sessions_) return std::nullopt;
  Session s;
  s.info = {RandomHex(8), user};
  s.token = RandomHex(16);
  s.last_used = Clock::now();
  Created c{s.info, s.token};
  by_id_.emplace(s.info.id, std::move(s));
  ++opened_;
  return c;
}

std::optional<SessionInfo> SessionStore::Use(const std::string& token, int expire_after) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  SweepLocked(now);
  for (auto it = by_id_.begin(); it != by_id_.end(); ++it) {
    Session& s = it->second;
    if (s.token.size() != token.size() || CRYPTO_memcmp(s.token.data(), token.data(), token.size()) != 0)
      continue;
    if (expire_after > 0 && s.requests >= expire_after) {
      by_id_.erase(it);
      ++expired_;
      return std::nullopt;
    }
    ++s.requests;
    s.last_used = now;
    return s.info;
  }
  return std::nullopt;
}

std::optional<SessionInfo> SessionStore::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  SweepLocked(Clock::now());
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second.info;
}

bool SessionStore::Close(const std::string& id) {
  std::lock_guard lock(mu_);
  SweepLocked(Clock::now());
  if (by_id_.erase(id) == 0) return false;
  ++closed_;
  return true;
}

std::vector<SessionInfo> SessionStore::List() {
  std::lock_guard lock(mu_);
  SweepLocked(Clock::now());
  std::vector<SessionInfo> out;
  for (const auto& [id, s] : by_id_) out.push_back(s.info);
  return out;
}

int SessionStore::opened() const { std::lock_guard lock(mu_); return opened_; }
int SessionStore::closed() const { std::lock_guard lock(mu_); return closed_; }
int SessionStore::expired() {
  std::lock_guard lock(mu_);
  SweepLocked(Clock::now());
  return expired_;
}
int SessionStore::open() {
  std::lock_guard lock(mu_);
  SweepLocked(Clock::now());
  return static_cast<int>(by_id_.size());
}

}  // namespace calyra::bmc
