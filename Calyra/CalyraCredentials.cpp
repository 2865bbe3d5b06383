// The firmware's credentials for the BMC: the RedfishFWCredentials variable
// ("user:password"), else the build-time defaults.
#include "CalyraBmcCom.h"

namespace {

CHAR16 mCredentialsName[] = u"RedfishFWCredentials";

// Both copies or neither: a half result would authenticate with garbage.
EFI_STATUS CopyPair(CONST CHAR8 *User, CONST CHAR8 *Password, CHAR8 **UserOut, CHAR8 **PasswordOut) {
  CHAR8 *UserCopy = NULL;
  if (EFI_ERROR(AsciiStrDup(User, &UserCopy))) return EFI_OUT_OF_RESOURCES;
  CHAR8 *PasswordCopy = NULL;
  if (EFI_ERROR(AsciiStrDup(Password, &PasswordCopy))) {
    CalyraFreeSecretText(&UserCopy);
    return EFI_OUT_OF_RESOURCES;
  }
  *UserOut = UserCopy;  // both go to the caller
  *PasswordOut = PasswordCopy;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS GetFwCredentials(OUT CHAR8 **UserName, OUT CHAR8 **Password) {
  if (UserName == NULL || Password == NULL) return EFI_INVALID_PARAMETER;
  *UserName = NULL;
  *Password = NULL;

  UINTN Size = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable(mCredentialsName, &gRedfishFWCredentialsGuid, &Attributes, &Size, NULL);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // One byte more than the data, zero-filled: text without a NUL of its own
    // ends at its size, and nothing past the data is ever read.
    UINTN BufferSize = Size + 1;
    auto *Buffer = (CHAR8 *)AllocateZeroPool(BufferSize);
    if (Buffer == NULL) return EFI_OUT_OF_RESOURCES;
    ScopeExit Wipe([&] { FreeSecret(Buffer, BufferSize); });
    Status = gRT->GetVariable(mCredentialsName, &gRedfishFWCredentialsGuid, &Attributes, &Size, Buffer);
    if (!EFI_ERROR(Status)) {
      UINTN Length = AsciiStrnLenS(Buffer, BufferSize);
      CHAR8 *Colon = NULL;
      for (UINTN i = 0; i < Length; ++i) {
        if (Buffer[i] == ':') {
          Colon = &Buffer[i];
          break;
        }
      }
      if (Colon == NULL) return EFI_NOT_FOUND;
      *Colon = 0;
      RETURN_IF_ERROR(CopyPair(Buffer, Colon + 1, UserName, Password));
      DEBUG((DEBUG_INFO, "CALYRA: RedfishFWCredentials user - %a\n", *UserName));
      return EFI_SUCCESS;
    }
  }

  // Missing, empty or unreadable variable: the build's own account.
  DEBUG((DEBUG_INFO, "OrvikPcdRedfishHostAutoFwName - %a\n", CALYRA_BUILD_FW_USER));
  return CopyPair(CALYRA_BUILD_FW_USER, CALYRA_BUILD_FW_PASSWORD, UserName, Password);
}
