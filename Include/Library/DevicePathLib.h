// Device path utilities and the text conversions.
//
// Every routine that walks a path first checks it: a node shorter than its 4-byte header, a node running past
// a known buffer size, an end node with data or a path without an end make the path invalid, and the routine
// then answers NULL (or 0, or FALSE) instead of reading on. A size of 0 passed as a bound means that the buffer
// size is not known; the node lengths are then trusted up to the end node.
//
// Paths and texts returned are pool-allocated and belong to the caller (FreePool). The routines have the
// signatures of the members of the device path utilities, to-text and from-text protocols, so a firmware can
// publish them as those protocols directly.
#pragma once
#include <Uefi.h>
#include <Uefi/Protocol/DevicePath.h>
#include <Uefi/Protocol/DevicePathFromText.h>
#include <Uefi/Protocol/DevicePathToText.h>
#include <Uefi/Protocol/DevicePathUtilities.h>

//
// Node access. A NULL node reads as an end node of length 0, so a walk that was handed a broken step stops.
//
UINT8 DevicePathType(IN CONST VOID *Node);
UINT8 DevicePathSubType(IN CONST VOID *Node);
UINTN DevicePathNodeLength(IN CONST VOID *Node);
// The node after Node, or NULL when Node's length is below the header size (stepping would not advance).
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(IN CONST VOID *Node);
// Sets the length field; a length outside 4..0xFFFF is refused (0 returned, the node untouched).
UINT16 SetDevicePathNodeLength(IN OUT VOID *Node, IN UINTN Length);
VOID SetDevicePathEndNode(OUT VOID *Node);
BOOLEAN IsDevicePathEndType(IN CONST VOID *Node);
// An end-of-entire-path node.
BOOLEAN IsDevicePathEnd(IN CONST VOID *Node);
BOOLEAN IsDevicePathEndInstance(IN CONST VOID *Node);

//
// Whole paths.
//
// MaxSize bounds the bytes the path may occupy (0: unknown).
BOOLEAN IsDevicePathValid(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize);
// Bytes up to and including the end node; 0 for NULL or an invalid path.
UINTN EFIAPI GetDevicePathSize(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// FirstDevicePath's nodes, then SecondDevicePath's. A NULL argument stands for an empty path: both NULL give a
// path that is only an end node.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath OPTIONAL,
                                                  IN CONST EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath OPTIONAL);
// DevicePath (NULL: empty) with a copy of the single node DevicePathNode (NULL: nothing) and an end node.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathNode(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL,
                                                      IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePathNode OPTIONAL);
// DevicePath (NULL: none) with DevicePathInstance added as a further instance; NULL when the instance is NULL.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathInstance(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL,
                                                          IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance);
// A copy of the first instance of *DevicePath, closed by an end-of-entire-path node; *Size is its size with that
// end node. *DevicePath moves to the next instance, or becomes NULL after the last one (and for an invalid path).
EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetNextDevicePathInstance(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                           OUT UINTN *Size OPTIONAL);
BOOLEAN EFIAPI IsDevicePathMultiInstance(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// Bytes of the first instance of a path, the end node that closes it included; 0 for an invalid path.
UINTN GetDevicePathInstanceSize(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// A zero-filled node of NodeLength bytes (at least the header) with its header set.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNode(IN UINT8 NodeType, IN UINT8 NodeSubType, IN UINT16 NodeLength);
// TRUE when both are valid paths with the same bytes.
BOOLEAN CompareDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *First, IN CONST EFI_DEVICE_PATH_PROTOCOL *Second);

//
// Paths of handles and files.
//
// The device path protocol on Handle, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(IN EFI_HANDLE Handle);
// Device's path (none when Device is NULL or has no path) followed by a file path node for FileName.
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(IN EFI_HANDLE Device OPTIONAL, IN CONST CHAR16 *FileName);

//
// Text forms.
//
// The text of one node; an end-of-instance node gives ",", an end-of-entire-path node an empty text.
CHAR16 *EFIAPI ConvertDeviceNodeToText(IN CONST EFI_DEVICE_PATH_PROTOCOL *DeviceNode, IN BOOLEAN DisplayOnly,
                                       IN BOOLEAN AllowShortcuts);
// Nodes separated by "/", instances by ","; NULL for an invalid path.
CHAR16 *EFIAPI ConvertDevicePathToText(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN BOOLEAN DisplayOnly,
                                       IN BOOLEAN AllowShortcuts);
// One node; the buffer also carries an end node after it, so the result is a one-node path as well. NULL for
// malformed text.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDeviceNode(IN CONST CHAR16 *TextDeviceNode);
// A whole path; NULL for malformed text (nothing partial is returned).
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDevicePath(IN CONST CHAR16 *TextDevicePath);
