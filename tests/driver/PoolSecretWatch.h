// Looks for credential and token bytes in pool memory: in every block that
// firmware code frees while the watch is installed (read just before the
// free goes through), and in the blocks still live when asked. It stands in
// the boot-services table's AllocatePool and FreePool entries, so it sees
// what the driver frees through the table, which is every free it makes.
//
// Small freed blocks are kept as copies, so texts learnt only later (a
// session token the BMC made up) are looked for in them too; larger freed
// blocks are searched at once for the texts known then. Not looked at:
// memory outside the pool (the hosted transport's own buffers, the stack).
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "Machine.h"
#include "Pool.h"

namespace calyra::test {

// The base64 form a credential takes inside a Basic value, to look for it.
inline std::string Base64(const std::string &in) {
  static const char *k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

class PoolSecretWatch {
 public:
  explicit PoolSecretWatch(host::Machine &machine) : machine_(machine) {
    for (const auto &b : machine_.pool().LiveBlocks()) sizes_[b.address] = b.size;
    allocate_ = gBS->AllocatePool;
    free_ = gBS->FreePool;
    current_ = this;
    gBS->AllocatePool = &Allocate;
    gBS->FreePool = &Free;
  }
  ~PoolSecretWatch() {
    gBS->AllocatePool = allocate_;
    gBS->FreePool = free_;
    current_ = nullptr;
  }
  PoolSecretWatch(const PoolSecretWatch &) = delete;
  PoolSecretWatch &operator=(const PoolSecretWatch &) = delete;

  // A text that must not be readable in pool memory; empty ones are ignored.
  void Watch(const std::string &secret) {
    if (!secret.empty()) secrets_.push_back(secret);
  }

  // One line per finding: where the text was and which one (by index, so no
  // credential reaches a test log).
  std::vector<std::string> Findings() const {
    std::vector<std::string> out = freedLarge_;
    for (const auto &block : freedSmall_) {
      for (size_t i = 0; i < secrets_.size(); ++i) {
        if (Contains(block.data(), block.size(), secrets_[i])) {
          out.push_back("freed block of " + std::to_string(block.size()) + " bytes holds watched text " + std::to_string(i));
        }
      }
    }
    for (const auto &b : machine_.pool().LiveBlocks()) {
      for (size_t i = 0; i < secrets_.size(); ++i) {
        if (Contains(static_cast<const uint8_t *>(b.address), b.size, secrets_[i])) {
          out.push_back("live block #" + std::to_string(b.sequence) + " holds watched text " + std::to_string(i));
        }
      }
    }
    return out;
  }
  size_t frees_seen() const { return frees_; }

 private:
  static constexpr size_t kKeptBlockLimit = 512;

  static bool Contains(const uint8_t *data, size_t size, const std::string &text) {
    if (text.size() > size) return false;
    for (size_t i = 0; i + text.size() <= size; ++i) {
      if (data[i] == static_cast<uint8_t>(text[0]) && std::memcmp(data + i, text.data(), text.size()) == 0) return true;
    }
    return false;
  }

  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    PoolSecretWatch *self = current_;
    EFI_STATUS s = self->allocate_(type, size, buffer);
    if (!EFI_ERROR(s)) self->sizes_[*buffer] = size;
    return s;
  }
  static EFI_STATUS EFIAPI Free(VOID *buffer) {
    PoolSecretWatch *self = current_;
    auto it = self->sizes_.find(buffer);
    if (it != self->sizes_.end()) {
      const auto *bytes = static_cast<const uint8_t *>(buffer);
      ++self->frees_;
      if (it->second <= kKeptBlockLimit) {
        self->freedSmall_.emplace_back(bytes, bytes + it->second);
      } else {
        for (size_t i = 0; i < self->secrets_.size(); ++i) {
          if (Contains(bytes, it->second, self->secrets_[i])) {
            self->freedLarge_.push_back("freed block of " + std::to_string(it->second) + " bytes holds watched text " +
                                        std::to_string(i));
          }
        }
      }
      self->sizes_.erase(it);
    }
    return self->free_(buffer);
  }

  static inline PoolSecretWatch *current_ = nullptr;
  host::Machine &machine_;
  EFI_ALLOCATE_POOL allocate_ = nullptr;
  EFI_FREE_POOL free_ = nullptr;
  std::unordered_map<const void *, uint64_t> sizes_;
  std::vector<std::string> secrets_;
  std::vector<std::vector<uint8_t>> freedSmall_;
  std::vector<std::string> freedLarge_;
  size_t frees_ = 0;
};

}  // namespace calyra::test
