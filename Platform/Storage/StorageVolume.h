// Read-only simple file systems over a backing store: a small table of functions that answers for paths inside
// one tree (the hosted board's backing is a host directory, Platform/Hosted/HostedVolume.cpp). Each volume sits
// on its own handle with a vendor hardware device path: the first one added is
// VenHw(E7223039-5836-41E1-B542-D7EC736C5E59), the following ones VenHw(5F9C3E2A-1D47-4B8E-9A61-3C2E70B400nn)
// with nn the volume's number (01, 02, ...).
//
// The file protocol is revision 1. Opening for writing answers EFI_WRITE_PROTECTED, Write and Flush
// EFI_ACCESS_DENIED (files are open read-only), SetInfo EFI_WRITE_PROTECTED (EFI_UNSUPPORTED for a type it does not
// know), Delete closes the file and answers EFI_WARN_DELETE_FAILURE.
#pragma once
#include <Uefi.h>

typedef struct {
  UINT64 Size;
  BOOLEAN Directory;
  EFI_TIME ModificationTime;
} STORAGE_NODE_INFO;

typedef struct _STORAGE_BACKING STORAGE_BACKING;
// Path names a node of the tree: names separated by '\', no leading '\', no "." or ".." and no empty names;
// "" is the root.
struct _STORAGE_BACKING {
  // EFI_NOT_FOUND when there is no such file or directory.
  EFI_STATUS (*GetInfo)(IN STORAGE_BACKING *This, IN CONST CHAR16 *Path, OUT STORAGE_NODE_INFO *Info);
  // Reads up to *Size bytes at Offset; *Size becomes what was read (0 at the end). EFI_NO_MEDIA when the medium
  // under the tree is gone.
  EFI_STATUS (*Read)
  (IN STORAGE_BACKING *This, IN CONST CHAR16 *Path, IN UINT64 Offset, OUT VOID *Buffer, IN OUT UINTN *Size);
  // The name of the Index-th entry of a directory, in a stable order, without "." and "..": EFI_NOT_FOUND past
  // the last, EFI_BUFFER_TOO_SMALL (and *NameSize set) when Name cannot hold it.
  EFI_STATUS (*ReadDirectory)
  (IN STORAGE_BACKING *This, IN CONST CHAR16 *Path, IN UINTN Index, OUT CHAR16 *Name, IN OUT UINTN *NameSize);
  CONST CHAR16 *Label;
};

// Publishes a volume over Backing (which must outlive it) on a new handle.
EFI_STATUS StorageAddVolume(IN STORAGE_BACKING *Backing, OUT EFI_HANDLE *Handle OPTIONAL);
// Publishes a volume over Backing on an existing handle (a partition a file system driver manages): only the
// simple file system protocol is added, the handle keeps its own device path.
EFI_STATUS StorageAddVolumeOnHandle(IN STORAGE_BACKING *Backing, IN EFI_HANDLE Handle);
// Takes the volume over Backing down, with the files still open on it (their handles are gone with it).
EFI_STATUS StorageRemoveVolume(IN STORAGE_BACKING *Backing);
// Takes every volume StorageAddVolume made down again, with the files still open on them (before CoreShutdown).
VOID StorageRemoveAllVolumes(VOID);
