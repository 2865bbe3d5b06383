/*
 * Writes the Setup and credentials variables a first boot expects, laying out the Setup bytes by
 * hand at fixed offsets. The device functions after that model no hardware: the handle is null,
 * the installers do nothing, the Type 42 record is empty and the SMBIOS dump fails with a message.
 * Callers therefore have to accept empty answers.
 */
#include "Board.h"

#include "Machine.h"
#include "Platform.h"
#include "Variables.h"

namespace calyra::sim {
namespace {

constexpr size_t kSetupSize = 256;  // the platform's own size; the driver reads the first 172 bytes
// Each address field takes 32 bytes, 16 UTF-16 units: 106 + 32 = 138 and 138 + 32 = 170. The two
// port bytes end at 172, the last byte the driver reads.
constexpr size_t kEnableOffset = 40, kAuthOffset = 105, kIpOffset = 106, kMaskOffset = 138, kPortOffset = 170;
constexpr UINT32 kNvAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void PutText(std::vector<uint8_t> &data, size_t offset, const std::string &text) {
  for (size_t i = 0; i < text.size() && i < 15; ++i) {
    data[offset + 2 * i] = uint8_t(text[i]);
    data[offset + 2 * i + 1] = 0;
  }
}

}  // namespace

std::vector<std::string> AddBoardDevices(host::Platform &platform, const BoardSettings &settings) {
  return {"BMC USB NIC with REST transport", "SMBIOS protocol", "certificate store", "firmware volume",
          "inventory gatherer", "one-shot handlers", "inventory triggers"};
}

void WriteFirstBootVariables(host::Machine &machine, const BoardSettings &settings) {
  const SetupProfile &s = settings.profile.setup;
  std::vector<uint8_t> setup(kSetupSize, 0);
  setup[kEnableOffset] = uint8_t(s.RFEnable);
  setup[kAuthOffset] = uint8_t(s.RFAuthMode);
  PutText(setup, kIpOffset, s.RFServiceIp);
  PutText(setup, kMaskOffset, s.RFServiceSubnetMask);
  // Low byte first: port 443 is 0x01BB and is stored as BB 01.
  setup[kPortOffset] = uint8_t(s.RFServiceIpPort & 0xFF);
  setup[kPortOffset + 1] = uint8_t(s.RFServiceIpPort >> 8);
  machine.variables().Put(u"Setup", gCalyraSetupVariableGuid, kNvAttributes, std::move(setup));

  if (settings.writeCredentials) {
    std::string text = settings.user + ":" + settings.password;
    std::vector<uint8_t> data(text.begin(), text.end());
    // The value is user:password with a closing NUL that counts towards the variable's size.
    data.push_back(0);
    machine.variables().Put(u"RedfishFWCredentials", gRedfishFWCredentialsGuid,
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, std::move(data));
  } else {
    // A state folder reused from a run with an account must not carry that
    // account into a run that asked for the build-time one.
    machine.variables().nv().Erase(host::VariableKey{u"RedfishFWCredentials", gRedfishFWCredentialsGuid});
  }
}

EFI_HANDLE FirmwareVolumeHandle(host::Machine &) { return nullptr; }
void InstallSmbios(host::Machine &) {}
void InstallHandlers(host::Machine &, const std::vector<std::string> &) {}
void InstallInventoryTrigger(host::Machine &, const std::string &) {}
std::vector<uint8_t> CurrentType42(host::Machine &) { return {}; }
bool SmbiosDump(host::Machine &, std::string *, std::string *error) {
  *error = "this build of the hosted machine has no SMBIOS table";
  return false;
}
// -1 tells the caller the count is unknown, which differs from a count of zero.
long TransportHandshakes(host::Machine &) { return -1; }

}  // namespace calyra::sim
