// Only the mode record is read by the driver; the members are kept in their
// slots so the table has its real shape.
#pragma once
#include "../Uefi.h"

#define MAX_MCAST_FILTER_CNT 16

enum EFI_SIMPLE_NETWORK_STATE { EfiSimpleNetworkStopped, EfiSimpleNetworkStarted, EfiSimpleNetworkInitialized };

struct EFI_SIMPLE_NETWORK_MODE {
  UINT32 State;
  UINT32 HwAddressSize;
  UINT32 MediaHeaderSize;
  UINT32 MaxPacketSize;
  UINT32 NvRamSize;
  UINT32 NvRamAccessSize;
  UINT32 ReceiveFilterMask;
  UINT32 ReceiveFilterSetting;
  UINT32 MaxMCastFilterCount;
  UINT32 MCastFilterCount;
  EFI_MAC_ADDRESS MCastFilter[MAX_MCAST_FILTER_CNT];
  EFI_MAC_ADDRESS CurrentAddress;
  EFI_MAC_ADDRESS BroadcastAddress;
  EFI_MAC_ADDRESS PermanentAddress;
  UINT8 IfType;
  BOOLEAN MacAddressChangeable;
  BOOLEAN MultipleTxSupported;
  BOOLEAN MediaPresentSupported;
  BOOLEAN MediaPresent;
};
static_assert(OFFSET_OF(EFI_SIMPLE_NETWORK_MODE, CurrentAddress) == 552);
static_assert(OFFSET_OF(EFI_SIMPLE_NETWORK_MODE, MediaPresent) == 652);

struct EFI_SIMPLE_NETWORK_PROTOCOL {
  UINT64 Revision;
  VOID *Start;
  VOID *Stop;
  VOID *Initialize;
  VOID *Reset;
  VOID *Shutdown;
  VOID *ReceiveFilters;
  VOID *StationAddress;
  VOID *Statistics;
  VOID *MCastIpToMac;
  VOID *NvData;
  VOID *GetStatus;
  VOID *Transmit;
  VOID *Receive;
  EFI_EVENT WaitForPacket;
  EFI_SIMPLE_NETWORK_MODE *Mode;
};
static_assert(OFFSET_OF(EFI_SIMPLE_NETWORK_PROTOCOL, Mode) == 120);
