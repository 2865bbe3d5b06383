// The credentials variable ("user:password"): any size and contents, with or
// without a NUL or a colon. The pair handed back must be what the text says,
// or the build's account when the variable is missing or empty.
#include "FuzzInstance.h"

namespace {
CHAR16 kCredentialsName[] = u"RedfishFWCredentials";
constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Round round;
  std::string value(reinterpret_cast<const char *>(data), size);
  (void)gRT->SetVariable(kCredentialsName, &gRedfishFWCredentialsGuid, kAttributes, value.size(), value.data());

  CHAR8 *user = nullptr;
  CHAR8 *password = nullptr;
  EFI_STATUS status = GetFwCredentials(&user, &password);
  std::string text = value.substr(0, value.find('\0'));
  size_t colon = text.find(':');
  if (value.empty()) {
    if (EFI_ERROR(status) || strcmp(user, CALYRA_BUILD_FW_USER) != 0 || strcmp(password, CALYRA_BUILD_FW_PASSWORD) != 0)
      fuzz::Fail("missing variable did not give the build's account");
  } else if (colon == std::string::npos) {
    if (status != EFI_NOT_FOUND || user != nullptr || password != nullptr) fuzz::Fail("text without a colon accepted");
  } else {
    if (EFI_ERROR(status)) fuzz::Fail("credentials refused");
    if (text.substr(0, colon) != user || text.substr(colon + 1) != password) fuzz::Fail("credentials differ from the text");
  }
  CalyraFreeSecretText(&user);
  CalyraFreeSecretText(&password);
  (void)gRT->SetVariable(kCredentialsName, &gRedfishFWCredentialsGuid, kAttributes, 0, nullptr);
  return 0;
}
