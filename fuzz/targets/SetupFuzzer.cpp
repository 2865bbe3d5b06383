// The Setup variable: any size and contents, read by the address settings,
// the defaults writer, the reader given a block of its own, and the field
// readers at arbitrary offsets of a block of exactly the variable's size.
#include "FuzzInstance.h"

namespace {

CHAR16 kSetupName[] = u"Setup";
constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void CheckText(const CHAR8 *text) {
  if (text == nullptr) fuzz::Fail("address text missing on success");
  if (strnlen(text, 16) > 15) fuzz::Fail("address text longer than its block allows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Round round;
  fuzz::Reader in(data, size);
  uint16_t offsets[3] = {in.U16(), in.U16(), in.U16()};
  uint8_t preallocated = in.U8();
  std::string setup = in.Rest();
  // Size 0 deletes: a missing Setup is one of the inputs.
  (void)gRT->SetVariable(kSetupName, &gCalyraSetupVariableGuid, kAttributes, setup.size(), setup.data());

  BOOLEAN addressValid = FALSE, maskValid = FALSE;
  CHAR8 *address = nullptr;
  CHAR8 *mask = nullptr;
  UINT16 port = 0;
  if (!EFI_ERROR(GetIpSettings(&addressValid, &maskValid, &address, &mask, &port))) {
    CheckText(address);
    CheckText(mask);
  }
  FreePool(address);
  FreePool(mask);

  (void)SetRedfishSettings();

  // The reader handed a block that may be too small.
  UINTN readSize = preallocated;
  VOID *buffer = preallocated != 0 ? AllocateZeroPool(readSize) : nullptr;
  UINT32 attributes = 0;
  EFI_STATUS status = CalyraReadSetup(&gCalyraSetupVariableGuid, &attributes, &readSize, &buffer);
  if (!EFI_ERROR(status) && buffer == nullptr && readSize != 0) fuzz::Fail("read succeeded without a block");
  FreePool(buffer);

  auto *exact = static_cast<uint8_t *>(malloc(setup.size() + 1));
  memcpy(exact, setup.data(), setup.size());
  for (uint16_t offset : offsets) {
    UINT8 u8;
    UINT16 u16;
    CHAR16 text[17];
    if (SetupReadU8(exact, setup.size(), offset, &u8) != (size_t(offset) + 1 <= setup.size())) fuzz::Fail("SetupReadU8 bound");
    if (SetupReadU16(exact, setup.size(), offset, &u16) != (size_t(offset) + 2 <= setup.size())) fuzz::Fail("SetupReadU16 bound");
    if (SetupReadText(exact, setup.size(), offset, text) != (size_t(offset) + 32 <= setup.size())) fuzz::Fail("SetupReadText bound");
  }
  free(exact);
  (void)gRT->SetVariable(kSetupName, &gCalyraSetupVariableGuid, kAttributes, 0, nullptr);
  return 0;
}
