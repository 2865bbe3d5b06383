// File layout: "CLYNV1\0\0", a count, then per variable the GUID, the
// attributes, the name length (characters) and data length, the name and
// the data; a CRC-32 of everything before it closes the file. Little-endian.
#include "NvStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace calyra::host {

namespace {

constexpr char kMagic[8] = {'C', 'L', 'Y', 'N', 'V', '1', 0, 0};

// A byte a step: the whole file is summed on every write and every load.
constexpr auto kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    t[i] = c;
  }
  return t;
}();

uint32_t Crc32(const uint8_t *p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ p[i]) & 0xFFu];
  return ~crc;
}

void PutU32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

struct Reader {
  const std::vector<uint8_t> &in;
  size_t pos = 0;
  bool Take(void *dst, size_t n) {
    if (in.size() - pos < n) return false;
    std::memcpy(dst, in.data() + pos, n);
    pos += n;
    return true;
  }
  bool U32(uint32_t &v) {
    uint8_t b[4];
    if (!Take(b, 4)) return false;
    v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
  }
};

[[noreturn]] void Fail(const std::string &what) { throw std::system_error(errno, std::generic_category(), what); }

void WriteAll(int fd, const std::vector<uint8_t> &bytes, const std::string &path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write " + path);
    done += size_t(n);
  }
}

std::string Folder(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool VariableKey::operator<(const VariableKey &o) const {
  int c = std::memcmp(&guid, &o.guid, sizeof guid);
  if (c != 0) return c < 0;
  return name < o.name;
}

NvStore::NvStore(std::string path) : path_(std::move(path)) {
  if (!path_.empty()) Load();
}

void NvStore::Load() {
  std::ifstream f(path_, std::ios::binary);
  if (!f) return;  // no store yet: a board's first boot
  std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto corrupt = [&]() { throw std::runtime_error("NV store " + path_ + " is corrupt"); };
  if (in.size() < sizeof kMagic + 8 || std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) corrupt();
  Reader r{in, sizeof kMagic};
  uint32_t stored = 0;
  {
    Reader tail{in, in.size() - 4};
    tail.U32(stored);
  }
  if (Crc32(in.data(), in.size() - 4) != stored) corrupt();
  uint32_t count = 0;
  if (!r.U32(count)) corrupt();
  for (uint32_t i = 0; i < count; ++i) {
    VariableKey key;
    VariableValue value;
    uint32_t nameLen = 0, dataLen = 0;
    if (!r.Take(&key.guid, sizeof key.guid) || !r.U32(value.attributes) || !r.U32(nameLen) || !r.U32(dataLen)) {
      corrupt();
    }
    if (nameLen > (in.size() - r.pos) / 2) corrupt();
    key.name.resize(nameLen);
    if (!r.Take(key.name.data(), nameLen * 2)) corrupt();
    if (dataLen > in.size() - r.pos) corrupt();
    value.data.resize(dataLen);
    if (!r.Take(value.data.data(), dataLen)) corrupt();
    vars_.emplace(std::move(key), std::move(value));
  }
}

void NvStore::Put(const VariableKey &key, VariableValue value) {
  if (auto it = vars_.find(key);
      it != vars_.end() && it->second.attributes == value.attributes && it->second.data == value.data) {
    return;
  }
  VariableMap next = vars_;
  next[key] = std::move(value);
  Persist(next);
  vars_ = std::move(next);
}

void NvStore::Erase(const VariableKey &key) {
  if (vars_.count(key) == 0) return;
  VariableMap next = vars_;
  next.erase(key);
  Persist(next);
  vars_ = std::move(next);
}

void NvStore::Persist(const VariableMap &next) {
  if (path_.empty()) return;
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  PutU32(out, uint32_t(next.size()));
  for (auto &[key, value] : next) {
    const auto *g = reinterpret_cast<const uint8_t *>(&key.guid);
    out.insert(out.end(), g, g + sizeof key.guid);
    PutU32(out, value.attributes);
    PutU32(out, uint32_t(key.name.size()));
    PutU32(out, uint32_t(value.data.size()));
    const auto *n = reinterpret_cast<const uint8_t *>(key.name.data());
    out.insert(out.end(), n, n + key.name.size() * 2);
    out.insert(out.end(), value.data.begin(), value.data.end());
  }
  PutU32(out, Crc32(out.data(), out.size()));

  std::string temp = path_ + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("open " + temp);
  try {
    WriteAll(fd, out, temp);
    if (::fsync(fd) != 0) Fail("fsync " + temp);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (crashBeforeRename_) {
    crashBeforeRename_ = false;
    throw SimulatedCrash();
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) Fail("rename " + temp);
  ++writes_;
  // The rename itself is durable only once the folder is synced.
  int dir = ::open(Folder(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace calyra::host
