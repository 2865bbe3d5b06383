// Non-volatile variables kept in a file. Every change rewrites the file
// atomically: a temp file in the same folder, fsync, rename over the old
// one, fsync of the folder. A crash at any point leaves either the old file
// or the new one, never a mix. A write that would not change what is stored
// (the same bytes and attributes again, an erase of nothing) leaves the file
// alone: the sync is the cost of a write, and such a write has nothing to
// make durable.
#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Uefi.h"

namespace calyra::host {

struct VariableKey {
  std::u16string name;
  EFI_GUID guid;
  bool operator<(const VariableKey &o) const;
};

struct VariableValue {
  UINT32 attributes;
  std::vector<uint8_t> data;
};

using VariableMap = std::map<VariableKey, VariableValue>;

// Thrown by the write that the crash hook interrupts: the temp file is
// written and synced, the rename never happens.
struct SimulatedCrash : std::runtime_error {
  SimulatedCrash() : std::runtime_error("simulated crash before the NV store rename") {}
};

class NvStore {
 public:
  // Empty path: kept in memory only. A file that exists but does not parse
  // throws std::runtime_error rather than silently starting empty.
  explicit NvStore(std::string path);

  const VariableMap &variables() const { return vars_; }
  // Both persist before returning.
  void Put(const VariableKey &key, VariableValue value);
  void Erase(const VariableKey &key);
  // Files written so far (each one temp file, two syncs and a rename).
  uint64_t writes() const { return writes_; }

  // The next write stops between writing the temp file and the rename.
  void CrashBeforeNextRename() { crashBeforeRename_ = true; }
  const std::string &path() const { return path_; }

 private:
  void Load();
  void Persist(const VariableMap &next);

  std::string path_;
  VariableMap vars_;
  bool crashBeforeRename_ = false;
  uint64_t writes_ = 0;
};

}  // namespace calyra::host
