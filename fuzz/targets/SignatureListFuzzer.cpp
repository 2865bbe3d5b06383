// Certificate-store signature lists: arbitrary bytes, and lists built from
// the fuzz input (types, header and entry sizes, owners, certificates in
// DER or PEM form) so the search gets past the framing. A list that holds
// the very certificate under the default owner must be found.
#include "FuzzInstance.h"
#include "Protocol/TlsCertificate.h"

namespace {

void PutU32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}

std::string GuidBytes(const EFI_GUID &g) { return std::string(reinterpret_cast<const char *>(&g), sizeof(g)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Round round;
  fuzz::Reader in(data, size);
  uint8_t mode = in.U8();
  std::string cert = in.Bytes(in.U16() % 2048);
  std::string lists;
  bool holdsCert = false;
  if (mode & 1) {
    size_t count = 1 + mode / 2 % 4;
    for (size_t i = 0; i < count && in.left() > 0; ++i) {
      uint8_t shape = in.U8();
      std::string type = (shape & 1) ? GuidBytes(gEfiCertX509Guid) : in.Bytes(16);
      type.resize(16);
      std::string header = in.Bytes(shape >> 5);
      std::string owner = (shape & 2) ? GuidBytes(gRedfishDefaultCertGuid) : in.Bytes(16);
      owner.resize(16);
      std::string entry = (shape & 4) ? cert : in.Bytes(in.U16() % 1024);
      uint32_t signatureSize = uint32_t(16 + entry.size());
      uint32_t listSize = uint32_t(28 + header.size() + signatureSize);
      if (shape & 8) listSize += in.U8() - 128;  // a list size that lies
      PutU32(lists.append(type), listSize);
      PutU32(lists, uint32_t(header.size()));
      PutU32(lists, signatureSize);
      lists += header + owner + entry;
      bool honest = !(shape & 8);
      if (honest && (shape & 7) == 7 && !holdsCert) holdsCert = true;
      if (!honest) break;  // what follows a lying size is not framed
    }
    lists += in.Rest();
  } else {
    lists = in.Rest();
  }
  auto *exactLists = static_cast<uint8_t *>(malloc(lists.size() + 1));
  memcpy(exactLists, lists.data(), lists.size());
  auto *exactCert = static_cast<uint8_t *>(malloc(cert.size() + 1));
  memcpy(exactCert, cert.data(), cert.size());
  BOOLEAN found = IsRedfishCertEnrolled(exactLists, lists.size(), exactCert, cert.size());
  if (holdsCert && !found) fuzz::Fail("enrolled certificate not found");
  free(exactLists);
  free(exactCert);
  return 0;
}
