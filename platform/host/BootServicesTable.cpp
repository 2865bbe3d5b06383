// The boot-services table: C entry points that route each call to the
// current machine. After ExitBootServices they answer EFI_UNSUPPORTED, as the
// services are gone on a board.
#include <cstdarg>
#include <cstring>

#include "HandleDatabase.h"
#include "Machine.h"

namespace calyra::host {

namespace {

Machine &M() { return Machine::Current(); }
bool Ended() { return M().boot_services_ended(); }

#define BS_GUARD() \
  if (Ended()) return EFI_UNSUPPORTED

EFI_TPL EFIAPI RaiseTPL(IN EFI_TPL NewTpl) { return M().events().Raise(NewTpl); }
VOID EFIAPI RestoreTPL(IN EFI_TPL OldTpl) { M().events().Restore(OldTpl); }

// Page allocation and the memory map are not modelled: the driver uses pool
// memory only.
EFI_STATUS EFIAPI AllocatePages(IN EFI_ALLOCATE_TYPE, IN EFI_MEMORY_TYPE, IN UINTN, IN OUT EFI_PHYSICAL_ADDRESS *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreePages(IN EFI_PHYSICAL_ADDRESS, IN UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetMemoryMap(IN OUT UINTN *, OUT EFI_MEMORY_DESCRIPTOR *, OUT UINTN *, OUT UINTN *, OUT UINT32 *) {
  return EFI_UNSUPPORTED;
}

// Called once per node and per string by the firmware's parsers: the machine
// is looked up once, and the pool's common case is inline.
EFI_STATUS EFIAPI AllocatePool(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer) {
  Machine &m = M();
  if (m.boot_services_ended()) return EFI_UNSUPPORTED;
  return m.pool().Allocate(PoolType, Size, Buffer);
}
EFI_STATUS EFIAPI FreePool(IN VOID *Buffer) {
  Machine &m = M();
  if (m.boot_services_ended()) return EFI_UNSUPPORTED;
  return m.pool().Free(Buffer);
}

EFI_STATUS EFIAPI CreateEvent(IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction,
                              IN VOID *NotifyContext, OUT EFI_EVENT *Event) {
  BS_GUARD();
  return M().events().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}
EFI_STATUS EFIAPI CreateEventEx(IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction,
                                IN CONST VOID *NotifyContext, IN CONST EFI_GUID *EventGroup, OUT EFI_EVENT *Event) {
  BS_GUARD();
  return M().events().CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}
// Timers run on the machine's virtual clock, moved by Stall and WaitForEvent.
EFI_STATUS EFIAPI SetTimer(IN EFI_EVENT Event, IN EFI_TIMER_DELAY Type, IN UINT64 TriggerTime) {
  BS_GUARD();
  return M().events().SetTimer(Event, Type, TriggerTime);
}
EFI_STATUS EFIAPI WaitForEvent(IN UINTN NumberOfEvents, IN EFI_EVENT *Event, OUT UINTN *Index) {
  BS_GUARD();
  return M().events().Wait(NumberOfEvents, Event, Index);
}
EFI_STATUS EFIAPI SignalEvent(IN EFI_EVENT Event) {
  BS_GUARD();
  return M().events().Signal(Event);
}
EFI_STATUS EFIAPI CloseEvent(IN EFI_EVENT Event) {
  BS_GUARD();
  return M().events().Close(Event);
}
EFI_STATUS EFIAPI CheckEvent(IN EFI_EVENT Event) {
  BS_GUARD();
  return M().events().Check(Event);
}

EFI_STATUS EFIAPI InstallProtocolInterface(IN OUT EFI_HANDLE *Handle, IN EFI_GUID *Protocol,
                                           IN EFI_INTERFACE_TYPE InterfaceType, IN VOID *Interface) {
  BS_GUARD();
  return M().handles().InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}
EFI_STATUS EFIAPI ReinstallProtocolInterface(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *OldInterface,
                                             IN VOID *NewInterface) {
  BS_GUARD();
  return M().handles().ReinstallProtocolInterface(Handle, Protocol, OldInterface, NewInterface);
}
EFI_STATUS EFIAPI UninstallProtocolInterface(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN VOID *Interface) {
  BS_GUARD();
  return M().handles().UninstallProtocolInterface(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI HandleProtocol(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface) {
  BS_GUARD();
  return M().handles().HandleProtocol(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI RegisterProtocolNotify(IN EFI_GUID *Protocol, IN EFI_EVENT Event, OUT VOID **Registration) {
  BS_GUARD();
  return M().handles().RegisterProtocolNotify(Protocol, Event, Registration);
}
EFI_STATUS EFIAPI LocateHandle(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol, IN VOID *SearchKey,
                               IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer) {
  BS_GUARD();
  return M().handles().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}
EFI_STATUS EFIAPI LocateDevicePath(IN EFI_GUID *Protocol, IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                   OUT EFI_HANDLE *Device) {
  BS_GUARD();
  return M().handles().LocateDevicePath(Protocol, DevicePath, Device);
}
EFI_STATUS EFIAPI BsInstallConfigurationTable(IN EFI_GUID *Guid, IN VOID *Table) {
  BS_GUARD();
  return M().InstallConfigurationTable(Guid, Table);
}

// Images are loaded from native entry points by Machine::LoadImage; there are
// no PE files to load here, so the table's image services are not modelled.
EFI_STATUS EFIAPI BsLoadImage(IN BOOLEAN, IN EFI_HANDLE, IN EFI_DEVICE_PATH_PROTOCOL *, IN VOID *, IN UINTN,
                            OUT EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StartImage(IN EFI_HANDLE, OUT UINTN *, OUT CHAR16 **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Exit(IN EFI_HANDLE, IN EFI_STATUS, IN UINTN, IN CHAR16 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnloadImage(IN EFI_HANDLE) { return EFI_UNSUPPORTED; }

// There is no memory map, so MapKey is not checked.
EFI_STATUS EFIAPI BsExitBootServices(IN EFI_HANDLE ImageHandle, IN UINTN MapKey) {
  BS_GUARD();
  M().ExitBootServices();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetNextMonotonicCount(OUT UINT64 *Count) {
  BS_GUARD();
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = M().NextMonotonicCount();
  return EFI_SUCCESS;
}
// A stall moves the virtual clock instead of sleeping, so waits cost no time.
EFI_STATUS EFIAPI Stall(IN UINTN Microseconds) {
  BS_GUARD();
  M().AdvanceTime(UINT64(Microseconds) * 10);
  return EFI_SUCCESS;
}
// No watchdog: the answer UEFI gives on a system without one.
EFI_STATUS EFIAPI SetWatchdogTimer(IN UINTN, IN UINT64, IN UINTN, IN CHAR16 *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI ConnectController(IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE *DriverImageHandle,
                                    IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN BOOLEAN Recursive) {
  BS_GUARD();
  return M().handles().ConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive);
}
EFI_STATUS EFIAPI DisconnectController(IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE DriverImageHandle,
                                       IN EFI_HANDLE ChildHandle) {
  BS_GUARD();
  return M().handles().DisconnectController(ControllerHandle, DriverImageHandle, ChildHandle);
}
EFI_STATUS EFIAPI OpenProtocol(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface,
                               IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle, IN UINT32 Attributes) {
  BS_GUARD();
  return M().handles().OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}
EFI_STATUS EFIAPI CloseProtocol(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, IN EFI_HANDLE AgentHandle,
                                IN EFI_HANDLE ControllerHandle) {
  BS_GUARD();
  return M().handles().CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
}
EFI_STATUS EFIAPI OpenProtocolInformation(IN EFI_HANDLE Handle, IN EFI_GUID *Protocol,
                                          OUT EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                          OUT UINTN *EntryCount) {
  BS_GUARD();
  return M().handles().OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount);
}
EFI_STATUS EFIAPI ProtocolsPerHandle(IN EFI_HANDLE Handle, OUT EFI_GUID ***ProtocolBuffer,
                                     OUT UINTN *ProtocolBufferCount) {
  BS_GUARD();
  return M().handles().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount);
}
EFI_STATUS EFIAPI LocateHandleBuffer(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol, IN VOID *SearchKey,
                                     OUT UINTN *NoHandles, OUT EFI_HANDLE **Buffer) {
  BS_GUARD();
  return M().handles().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}
EFI_STATUS EFIAPI LocateProtocol(IN EFI_GUID *Protocol, IN VOID *Registration, OUT VOID **Interface) {
  BS_GUARD();
  return M().handles().LocateProtocol(Protocol, Registration, Interface);
}
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(IN OUT EFI_HANDLE *Handle, ...) {
  BS_GUARD();
  va_list args;
  va_start(args, Handle);
  EFI_STATUS status = M().handles().InstallMultipleProtocolInterfaces(Handle, args);
  va_end(args);
  return status;
}
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(IN EFI_HANDLE Handle, ...) {
  BS_GUARD();
  va_list args;
  va_start(args, Handle);
  EFI_STATUS status = M().handles().UninstallMultipleProtocolInterfaces(Handle, args);
  va_end(args);
  return status;
}

EFI_STATUS EFIAPI CalculateCrc32(IN VOID *Data, IN UINTN DataSize, OUT UINT32 *Crc32) {
  BS_GUARD();
  if (Data == nullptr || Crc32 == nullptr || DataSize == 0) return EFI_INVALID_PARAMETER;
  uint32_t crc = 0xFFFFFFFFu;
  const auto *p = static_cast<const uint8_t *>(Data);
  for (UINTN i = 0; i < DataSize; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  *Crc32 = ~crc;
  return EFI_SUCCESS;
}
VOID EFIAPI CopyMem(IN VOID *Destination, IN VOID *Source, IN UINTN Length) {
  if (Length != 0) std::memmove(Destination, Source, Length);
}
VOID EFIAPI SetMem(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value) {
  if (Size != 0) std::memset(Buffer, Value, Size);
}

#undef BS_GUARD

}  // namespace

void Machine::FillBootServices() {
  EFI_BOOT_SERVICES &bs = bootServices_;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = (2 << 16) | 70;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs.RaiseTPL = RaiseTPL;
  bs.RestoreTPL = RestoreTPL;
  bs.AllocatePages = AllocatePages;
  bs.FreePages = FreePages;
  bs.GetMemoryMap = GetMemoryMap;
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.CreateEvent = CreateEvent;
  bs.SetTimer = SetTimer;
  bs.WaitForEvent = WaitForEvent;
  bs.SignalEvent = SignalEvent;
  bs.CloseEvent = CloseEvent;
  bs.CheckEvent = CheckEvent;
  bs.InstallProtocolInterface = InstallProtocolInterface;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs.UninstallProtocolInterface = UninstallProtocolInterface;
  bs.HandleProtocol = HandleProtocol;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = RegisterProtocolNotify;
  bs.LocateHandle = LocateHandle;
  bs.LocateDevicePath = LocateDevicePath;
  bs.InstallConfigurationTable = BsInstallConfigurationTable;
  bs.LoadImage = BsLoadImage;
  bs.StartImage = StartImage;
  bs.Exit = Exit;
  bs.UnloadImage = UnloadImage;
  bs.ExitBootServices = BsExitBootServices;
  bs.GetNextMonotonicCount = GetNextMonotonicCount;
  bs.Stall = Stall;
  bs.SetWatchdogTimer = SetWatchdogTimer;
  bs.ConnectController = ConnectController;
  bs.DisconnectController = DisconnectController;
  bs.OpenProtocol = OpenProtocol;
  bs.CloseProtocol = CloseProtocol;
  bs.OpenProtocolInformation = OpenProtocolInformation;
  bs.ProtocolsPerHandle = ProtocolsPerHandle;
  bs.LocateHandleBuffer = LocateHandleBuffer;
  bs.LocateProtocol = LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = CalculateCrc32;
  bs.CopyMem = CopyMem;
  bs.SetMem = SetMem;
  bs.CreateEventEx = CreateEventEx;
}

}  // namespace calyra::host
