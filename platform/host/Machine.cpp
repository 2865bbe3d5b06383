// Power-on and the machine-wide steps of a boot: image loading, connect-all,
// ExitBootServices.
#include "Machine.h"

#include <cstdio>
#include <cstdlib>

#include "DebugOutputDevice.h"
#include "Device.h"
#include "GpioDevice.h"
#include "HandleDatabase.h"
#include "Library/DebugLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/UefiLib.h"
#include "NvStore.h"
#include "Protocol/LoadedImage.h"
#include "Variables.h"

namespace calyra::host {

namespace {

CHAR16 kVendor[] = u"Calyra hosted machine";

}  // namespace

struct Machine::LoadedImage {
  EFI_LOADED_IMAGE_PROTOCOL protocol{};
};

Machine::Machine(MachineOptions options)
    : options_(std::move(options)),
      handles_(std::make_unique<HandleDatabase>(pool_, events_)),
      nv_(std::make_unique<NvStore>(options_.nvStorePath)),
      variables_(std::make_unique<VariableStore>(*nv_)) {
  trace_.set_echo(options_.echoTrace);
  events_.set_on_close([this](EFI_EVENT e) { handles_->ForgetEvent(e); });
  FillBootServices();
  FillRuntimeServices();
  systemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable_.Hdr.Revision = (2 << 16) | 70;
  systemTable_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  systemTable_.FirmwareVendor = kVendor;
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;
  // No console: firmware output goes through the debug service.
  systemTable_.ConOut = nullptr;
  systemTable_.StdErr = nullptr;

  // The platform's own services exist before any image runs.
  Machine *previous = current_;
  current_ = this;
  AddDevice(std::make_unique<DebugOutputDevice>(options_.debugOutputRevision));
  auto gpio = std::make_unique<GpioDevice>(options_.strapLevel, options_.strapReadStatus);
  gpio_ = gpio.get();
  AddDevice(std::move(gpio));
  current_ = previous;
}

Machine::~Machine() {
  if (current_ == this) {
    current_ = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    // The library's cached debug service lives in this machine.
    DebugLibReset();
  }
}

void Machine::MakeCurrent() {
  current_ = this;
  // UefiLibInitialize also forgets what the libraries cached from an earlier
  // machine (the located debug service, for one).
  UefiLibInitialize(gImageHandle, &systemTable_);
}

void Machine::NoCurrentMachine() {
  std::fprintf(stderr, "calyra host: a firmware service was called with no current machine (MakeCurrent)\n");
  std::abort();
}

void Machine::AddDevice(std::unique_ptr<Device> device) {
  Machine *previous = current_;
  current_ = this;
  device->PowerOn(*this);
  current_ = previous;
  devices_.push_back(std::move(device));
}

EFI_HANDLE Machine::LoadImage(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE deviceHandle, EFI_STATUS *entryStatus) {
  auto image = std::make_unique<LoadedImage>();
  image->protocol.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  image->protocol.SystemTable = &systemTable_;
  image->protocol.DeviceHandle = deviceHandle;
  image->protocol.ImageCodeType = EfiBootServicesCode;
  image->protocol.ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      handles_->InstallProtocolInterface(&handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &image->protocol);
  if (EFI_ERROR(status)) {
    if (entryStatus != nullptr) *entryStatus = status;
    return nullptr;
  }
  images_.push_back(std::move(image));
  MakeCurrent();
  // Between boot steps the machine sits at TPL_APPLICATION, where entry
  // points run.
  status = entry(handle, &systemTable_);
  if (entryStatus != nullptr) *entryStatus = status;
  if (EFI_ERROR(status)) {
    // A failed image is unloaded, with everything it left on its handle.
    handles_->RemoveHandle(handle);
    return nullptr;
  }
  return handle;
}

void Machine::ConnectAll() { handles_->ConnectAll(); }

void Machine::ExitBootServices() {
  if (bootServicesEnded_) return;
  events_.SignalGroup(gEfiEventBeforeExitBootServicesGuid);
  events_.SignalGroup(gEfiEventExitBootServicesGuid);
  bootServicesEnded_ = true;
  variables_->EnterRuntime();
}

EFI_STATUS Machine::InstallConfigurationTable(EFI_GUID *guid, VOID *table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < configTables_.size(); ++i) {
    if (!CompareGuid(&configTables_[i].VendorGuid, guid)) continue;
    if (table == nullptr) {
      configTables_.erase(configTables_.begin() + long(i));
    } else {
      configTables_[i].VendorTable = table;
    }
    systemTable_.NumberOfTableEntries = configTables_.size();
    systemTable_.ConfigurationTable = configTables_.empty() ? nullptr : configTables_.data();
    return EFI_SUCCESS;
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  configTables_.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
  systemTable_.NumberOfTableEntries = configTables_.size();
  systemTable_.ConfigurationTable = configTables_.data();
  return EFI_SUCCESS;
}

}  // namespace calyra::host
