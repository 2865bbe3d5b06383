// The machine's pool: what AllocatePool/FreePool hand out. Firmware pools are
// free lists, and so is this one: size classes carved from one reserved
// address range, a small header per block. The header lets a free tell our
// blocks from foreign pointers and live blocks from freed ones, so bad frees
// are counted and reported instead of corrupting the heap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Uefi.h"

namespace calyra::host {

struct PoolStats {
  uint64_t liveBlocks = 0;
  uint64_t liveBytes = 0;  // as requested, headers not counted
  uint64_t peakBytes = 0;
  uint64_t totalAllocations = 0;  // successful ones
  uint64_t failedAllocations = 0;  // injected or out of room
  uint64_t doubleFrees = 0;
  uint64_t foreignFrees = 0;
};

struct LiveBlock {
  const void *address;
  uint64_t size;
  uint64_t sequence;  // 1 for the pool's first allocation
};

enum class BadFreeKind { kDouble, kForeign };
struct BadFree {
  BadFreeKind kind;
  const void *address;
};

class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  // EFI_INVALID_PARAMETER for an invalid pool type or a NULL Buffer,
  // EFI_OUT_OF_RESOURCES when injected or out of room. Blocks are 16-byte
  // aligned.
  EFI_STATUS Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  // EFI_INVALID_PARAMETER for NULL, a double free or a foreign pointer.
  EFI_STATUS Free(VOID *buffer);

  // The n-th allocation from now fails (1: the next one); 0 cancels.
  void FailAllocationAt(uint64_t n) { failCountdown_ = n; }

  const PoolStats &stats() const { return stats_; }
  const std::vector<BadFree> &badFrees() const { return badFrees_; }
  // Live blocks in allocation order.
  std::vector<LiveBlock> LiveBlocks() const;
  // One line per live block, for leak reports.
  std::string LeakReport() const;

 private:
  struct Header;
  struct Chunk {
    unsigned char *start;
    unsigned char *end;  // carved so far
    size_t stride;
  };
  static constexpr unsigned kClassCount = 89;

  void *AllocateBlock(size_t size);
  void *Carve(unsigned cls);
  void *AllocateLarge(size_t size);
  bool Owns(const void *p) const;
  void Account(size_t size);
  void RecordBadFree(BadFreeKind kind, const void *p);

  PoolStats stats_;
  uint64_t failCountdown_ = 0;
  uint64_t cookie_;
  std::vector<BadFree> badFrees_;

  // Size-class blocks live in one reserved range, so "is this ours" is a
  // range check and a header tag, never a lookup.
  unsigned char *base_ = nullptr;
  unsigned char *limit_ = nullptr;
  unsigned char *next_ = nullptr;  // next free chunk of the range
  void *freeLists_[kClassCount] = {};
  unsigned char *carve_[kClassCount] = {};
  unsigned char *carveEnd_[kClassCount] = {};
  size_t carveChunk_[kClassCount] = {};
  std::vector<Chunk> chunks_;
  // Blocks above the largest class, and every block under ASan.
  std::unordered_map<const void *, uint64_t> large_;
  std::unordered_set<const void *> freedLarge_;
};

}  // namespace calyra::host
