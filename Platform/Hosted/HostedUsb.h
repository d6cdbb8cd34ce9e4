// Simulated USB mass-storage devices over disk image files: the --usb-disk option of uefi-host.
//
//   FILE[,vid=0xVVVV][,pid=0xPPPP][,serial=TEXT][,wwid]
//
// Each device is one full-speed configuration with one interface (mass storage, SCSI transparent command set,
// Bulk-Only Transport: bulk IN endpoint 0x81, bulk OUT endpoint 0x02), string descriptors 1 (manufacturer),
// 2 (product) and 3 (serial number) in US English, and a SCSI target of 512-byte blocks over the image (a tail
// shorter than a block is not part of the disk). An image that cannot be opened for writing is a write-protected
// disk. Its handle carries EFI_USB_IO_PROTOCOL and the device path
//   VenHw(2B7C1C58-8F0A-4C4B-9A0E-55B1D4C0A100)/USB(PORT,0)/UsbClass(VID,PID,0x08,0x06,0x50)
// or, with wwid, .../USB(PORT,0)/UsbWwid(0,VID,PID,"SERIAL"); PORT counts the devices of the process from 0.
// The defaults are vid=0x1209, pid=0x7501 and serial=HUSB followed by the port number in eight digits.
#pragma once
#include "HostedBoard.h"

#include <Uefi/Protocol/UsbIo.h>

#include <string>

struct HOSTED_USB_DISK_SPEC {
  std::string File;
  UINT16 VendorId = 0x1209;
  UINT16 ProductId = 0x7501;
  std::string Serial; // empty: the default for the port
  bool Wwid = false;
};

// FALSE, with a one-line reason in *Error, for malformed text.
bool HostedUsbDiskParse(const std::string &Text, HOSTED_USB_DISK_SPEC *Spec, std::string *Error);

// A device on no handle, for tests that put its USB I/O behind a handle of their own. Creation fails (nullptr,
// *Error set) when the image cannot be opened or holds no whole block.
struct HOSTED_USB_DEVICE;
HOSTED_USB_DEVICE *HostedUsbDeviceCreate(const HOSTED_USB_DISK_SPEC &Spec, std::string *Error);
EFI_USB_IO_PROTOCOL *HostedUsbDeviceIo(HOSTED_USB_DEVICE *Device);
VOID HostedUsbDeviceDestroy(HOSTED_USB_DEVICE *Device);

// Puts a device on a new handle, installs the mass-storage driver (and the partition and file-system drivers when
// nobody has) on first use and connects the handle, so that its partitions and their file systems appear.
// Bad text gives EFI_INVALID_PARAMETER, an unusable image EFI_NOT_FOUND (both with *Error set).
EFI_STATUS HostedUsbDiskAdd(const std::string &Text, EFI_HANDLE *Handle, std::string *Error);
EFI_STATUS HostedUsbDiskAdd(const HOSTED_USB_DISK_SPEC &Spec, EFI_HANDLE *Handle, std::string *Error);
// Disconnects and removes one device.
EFI_STATUS HostedUsbDiskRemove(EFI_HANDLE Handle);
// Removes every device, the mass-storage driver and the storage drivers it installed. Call before HostedStop.
VOID HostedUsbDiskRemoveAll();
