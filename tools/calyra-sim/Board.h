// The simulated server's devices, made from the machine profile: the BMC's
// USB NIC with its REST transport, SMBIOS, certificate store, the firmware
// volume with the default CA file, the inventory gatherer, one-shot handlers
// and the inventory triggers. The one place the simulator reaches into the
// hosted machine's device set; everything else goes through the machine.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Profile.h"
#include "Uefi.h"

namespace calyra::host {
class Machine;
class Platform;
}  // namespace calyra::host

namespace calyra::sim {

struct BoardSettings {
  MachineProfile profile;
  // Where the firmware's composed BMC address really leads.
  std::string endpointHost = "127.0.0.1";
  uint16_t endpointPort = 443;
  // The CA file the firmware volume carries as the default certificate.
  std::string defaultCaPem;
  // A CA already in the certificate store at first power-on; empty: the
  // store starts empty.
  std::string storeSeedPem;
  // The firmware account; the password only reaches the NV variable.
  std::string user;
  std::string password;
  bool writeCredentials = false;
};

// Registers the per-boot devices with the platform. Returns what this build
// of the hosted machine cannot model yet (empty when everything is there).
std::vector<std::string> AddBoardDevices(host::Platform &platform, const BoardSettings &settings);
// Values a platform's setup program would have stored before the first boot:
// Setup, and RedfishFWCredentials when an account is given.
void WriteFirstBootVariables(host::Machine &machine, const BoardSettings &settings);

// The handle the driver image is loaded from (the firmware volume holding the
// default CA file), or NULL when there is none.
EFI_HANDLE FirmwareVolumeHandle(host::Machine &machine);
// Installed at the boot step the profile names.
void InstallSmbios(host::Machine &machine);
void InstallHandlers(host::Machine &machine, const std::vector<std::string> &handlers);
void InstallInventoryTrigger(host::Machine &machine, const std::string &which);
// The SMBIOS Type 42 record currently held, empty when there is none.
std::vector<uint8_t> CurrentType42(host::Machine &machine);
// The SMBIOS table as dmidecode --from-dump reads it. False when the machine
// has no SMBIOS table.
bool SmbiosDump(host::Machine &machine, std::string *bytes, std::string *error);
// TLS handshakes the REST transport made in this boot, -1 when unknown.
long TransportHandshakes(host::Machine &machine);

}  // namespace calyra::sim
