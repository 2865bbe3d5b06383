// The board for a hosted machine that has no BMC board yet: the driver loads
// and finds nothing to bind. Chosen by CMakeLists.txt while platform/host
// lacks BmcBoard.cpp.
#include "Board.h"

#include "Machine.h"
#include "Variables.h"

namespace calyra::sim {

struct Board::Impl {};

Board::Board(BoardSettings settings) : settings_(std::move(settings)), impl_(std::make_unique<Impl>()) {}
Board::~Board() = default;

std::vector<std::string> Board::Missing() const {
  return {"the BMC board (USB NIC, REST transport, certificate store, firmware volume)"};
}

void Board::PowerOn(host::Machine &, bool) {}
EFI_HANDLE Board::FirmwareVolumeHandle() const { return nullptr; }
EFI_REST_PROTOCOL *Board::ControllerRest() const { return nullptr; }
void Board::InstallSmbios() {}
void Board::InstallHandlers() {}
void Board::InstallInventoryTrigger(const std::string &) {}
std::vector<uint8_t> Board::CurrentType42() const { return {}; }
bool Board::SmbiosDump(std::string *, std::string *error) const {
  *error = "this build of the hosted machine has no SMBIOS table";
  return false;
}
long Board::Handshakes() const { return -1; }

}  // namespace calyra::sim
