// One simulated boot: the system table with boot and runtime services, the
// handle database, the event dispatcher, the pool, the variables and the
// trace. Service tables are plain C function pointers, so calls reach the
// machine through a thread-local "current machine": MakeCurrent() before
// running firmware code.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Events.h"
#include "Pool.h"
#include "Trace.h"
#include "Uefi.h"

namespace calyra::host {

class HandleDatabase;
class VariableStore;
class NvStore;
class Device;

// Thrown by ResetSystem: the machine unwinds the boot, and the boot runner
// (Platform) catches it.
struct ResetRequested {
  EFI_RESET_TYPE type;
  EFI_STATUS status = EFI_SUCCESS;
};

struct MachineOptions {
  // Where non-volatile variables are kept; empty keeps them in memory only.
  std::string nvStorePath;
  // 0x10001 makes the firmware use the module forms of the debug service.
  UINT64 debugOutputRevision = 0x10001;
  bool echoTrace = false;
  // Level of the manufacturing strap (1: normal mode), or a status that
  // reading it returns instead.
  int strapLevel = 1;
  EFI_STATUS strapReadStatus = EFI_SUCCESS;
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Routes the service tables to this machine and points the firmware
  // library's gST, gBS and gRT at them (gImageHandle is left alone).
  void MakeCurrent();
  // The machine the service tables reach now; aborts when there is none.
  // Inline: every pool call of the firmware comes through here.
  static Machine &Current() {
    Machine *m = current_;
    if (m == nullptr) NoCurrentMachine();
    return *m;
  }
  static Machine *CurrentOrNull() { return current_; }

  EFI_SYSTEM_TABLE *SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtimeServices_; }
  Pool &pool() { return pool_; }
  Trace &trace() { return trace_; }
  EventDispatcher &events() { return events_; }
  HandleDatabase &handles() { return *handles_; }
  VariableStore &variables() { return *variables_; }
  const MachineOptions &options() const { return options_; }

  // Installs a device now and keeps it for the machine's life.
  void AddDevice(std::unique_ptr<Device> device);

  // Loads an image from its native entry point: a new image handle carrying
  // the loaded-image protocol, the entry run at TPL_APPLICATION. An image
  // whose entry fails is unloaded and NULL is returned.
  EFI_HANDLE LoadImage(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE deviceHandle, EFI_STATUS *entryStatus);
  // Offers every handle to every driver binding until nothing new binds.
  void ConnectAll();
  // Signals the before-ExitBootServices group, then the ExitBootServices
  // group; boot services answer EFI_UNSUPPORTED afterwards.
  void ExitBootServices();
  bool boot_services_ended() const { return bootServicesEnded_; }

  // Advances the virtual clock (100 ns ticks), firing due timers.
  void AdvanceTime(UINT64 ticks) { events_.AdvanceTime(ticks); }
  UINT64 NextMonotonicCount() { return ++monotonic_; }
  EFI_STATUS InstallConfigurationTable(EFI_GUID *guid, VOID *table);
  // The built-in services, for tests that change them mid-boot.
  class GpioDevice &gpio() { return *gpio_; }

 private:
  [[noreturn]] static void NoCurrentMachine();
  static inline thread_local Machine *current_ = nullptr;
  struct LoadedImage;
  void FillBootServices();
  void FillRuntimeServices();

  MachineOptions options_;
  Pool pool_;
  Trace trace_;
  EventDispatcher events_;
  std::unique_ptr<HandleDatabase> handles_;
  std::unique_ptr<NvStore> nv_;
  std::unique_ptr<VariableStore> variables_;
  std::vector<std::unique_ptr<Device>> devices_;
  class GpioDevice *gpio_ = nullptr;
  std::vector<std::unique_ptr<LoadedImage>> images_;
  std::vector<EFI_CONFIGURATION_TABLE> configTables_;
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  bool bootServicesEnded_ = false;
  UINT64 monotonic_ = 0;
};

}  // namespace calyra::host
