// The default CA file: any bytes, PEM or DER, read from the firmware volume
// and compared with what the certificate store holds before it is enrolled;
// and the PEM test, the whitespace strip and the DER-to-PEM conversion on
// blocks of exactly the file's size.
#include "FirmwareVolume.h"
#include "FuzzInstance.h"
#include "Protocol/TlsCertificate.h"

namespace {

// A certificate store whose listing returns bytes and a status picked by the fuzz input, and whose
// enrolment only checks its arguments and counts the call.
struct FuzzStore {
  ORVIK_TLS_CERTIFICATE_PROTOCOL protocol{nullptr, &FuzzStore::GetList, &FuzzStore::Enroll};  // first: the C edge
  std::string lists;  // with the store's leading byte
  EFI_STATUS listStatus = EFI_SUCCESS;
  int enrolled = 0;
  static EFI_STATUS EFIAPI GetList(ORVIK_TLS_CERTIFICATE_PROTOCOL *This, UINT8, UINTN *Size, VOID **Buffer) {
    // The protocol is the first member, so a pointer to it is also a pointer to the store; the
    // static_assert below guards this cast.
    auto *self = reinterpret_cast<FuzzStore *>(This);
    if (EFI_ERROR(self->listStatus)) return self->listStatus;
    *Size = self->lists.size();
    *Buffer = AllocateCopyPool(self->lists.size(), self->lists.data());
    // A null copy is a failure only when there were bytes to copy; an empty store succeeds with
    // Size 0.
    return *Buffer != nullptr || self->lists.empty() ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  static EFI_STATUS EFIAPI Enroll(ORVIK_TLS_CERTIFICATE_PROTOCOL *This, EFI_GUID *, UINTN Size, VOID *Data) {
    auto *self = reinterpret_cast<FuzzStore *>(This);
    if (Size == 0 || Data == nullptr) fuzz::Fail("empty certificate enrolled");
    (void)memchr(Data, 0, Size);  // the whole certificate is readable
    self->enrolled++;
    return EFI_SUCCESS;
  }
};
static_assert(offsetof(FuzzStore, protocol) == 0);

void Conversions(const std::string &file) {
  auto *exact = static_cast<uint8_t *>(malloc(file.size() + 1));
  memcpy(exact, file.data(), file.size());
  (void)IsPemCertificate(exact, file.size());
  CHAR8 *text = nullptr;
  UINTN length = 0;
  if (!EFI_ERROR(StripPemWhitespace(exact, file.size(), &text, &length))) {
    if (length > file.size() || text[length] != 0) fuzz::Fail("stripped text length");
    for (UINTN i = 0; i < length; ++i) {
      // Covers tab through carriage return; a space (0x20) may remain.
      if (text[i] >= 0x09 && text[i] <= 0x0D) fuzz::Fail("whitespace left in stripped text");
    }
    // Freed here because the conversion below reuses the same pointer.
    FreePool(text);
  }
  if (!EFI_ERROR(ConvertDerToPem(exact, file.size(), &text, &length))) {
    // Base64 turns each started group of 3 bytes into 4 characters, so 4 bytes give 8.
    size_t encoded = (file.size() + 2) / 3 * 4;
    // The 27 and 25 are the BEGIN and END marker lengths, which leaves no room for line breaks;
    // the strlen comparison also catches a NUL inside the text.
    if (length != 27 + encoded + 25 || strlen(text) != length) fuzz::Fail("PEM length");
    if (memcmp(text, "-----BEGIN CERTIFICATE-----", 27) != 0 || memcmp(text + length - 25, "-----END CERTIFICATE-----", 25) != 0)
      fuzz::Fail("PEM framing");
    FreePool(text);
  }
  free(exact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Round round;
  fuzz::Reader in(data, size);
  // Bit 0 builds the store from the file, bits 1 and 2 pick the listing status, and bit 3 leaves
  // the file out of the volume.
  uint8_t mode = in.U8();
  std::string file = in.Bytes(in.U16() % 4096);
  FuzzStore store;
  // The store's lists: arbitrary, or the file itself enrolled earlier.
  if (mode & 1) {
    std::string entry = std::string(reinterpret_cast<const char *>(&gRedfishDefaultCertGuid), 16) + file;
    std::string list(reinterpret_cast<const char *>(&gEfiCertX509Guid), 16);
    // List size, header size and entry size, little-endian. The 28 is the 16-byte type GUID plus
    // these three fields: a 100-byte file gives an entry of 116 and a list of 144.
    for (uint32_t v : {uint32_t(28 + entry.size()), 0u, uint32_t(entry.size())})
      for (int i = 0; i < 4; ++i) list.push_back(char(v >> (8 * i)));
    store.lists = std::string(1, '\0') + list + entry;
  } else {
    store.lists = in.Rest();
  }
  store.listStatus = (mode & 6) == 2 ? EFI_NOT_FOUND : EFI_SUCCESS;

  Conversions(file);
  {
    // Declared before the handle that publishes its protocol, so it is destroyed after it.
    calyra::host::FirmwareVolume volume(round.machine().pool(), gRedfishDefaultCertGuid);
    if (!(mode & 8)) volume.AddRawFile(gRedfishDefaultCertGuid, std::vector<uint8_t>(file.begin(), file.end()));
    const uint8_t end[4] = {0x7F, 0xFF, 4, 0};
    fuzz::Handle fv(std::vector<uint8_t>(end, end + 4));
    fv.Add(&gEfiFirmwareVolume2ProtocolGuid, volume.Protocol());
    EFI_STATUS status = EnrollRedfishTlsCert(&store.protocol);
    // Low bits 001 mean the store lists this very file and the listing succeeds, so a non-empty
    // file must be recognised as already enrolled.
    if (!(mode & 8) && !file.empty() && (mode & 7) == 1 && status != EFI_ALREADY_STARTED) fuzz::Fail("enrolled certificate enrolled again");
    if (store.enrolled != 0 && (file.empty() || (mode & 8))) fuzz::Fail("enrolled without a file");
  }
  return 0;
}
