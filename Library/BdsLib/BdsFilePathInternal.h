// The pieces of the file loader that its companions (network download, boot images) plug into: the table of
// device kinds, the table of short-form expansions and the page allocation every load shares.
#pragma once
#include <Library/BdsLib.h>
#include <Uefi/Protocol/Mtftp4.h>

// Answers whether this kind of load can read the file the rest of the path names on Handle.
typedef BOOLEAN (*BDS_FILE_SUPPORTED)(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                                      IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Reads the file into pages of EfiBootServicesCode allocated with Type; FileSize may be NULL.
typedef EFI_STATUS (*BDS_FILE_LOAD)(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                                    IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                                    IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL);

typedef struct {
  BDS_FILE_SUPPORTED Supported;
  BDS_FILE_LOAD Load; // NULL while a kind has no reader: its Supported then answers FALSE
} BDS_FILE_LOADER;

// Node is the short-form node; on success *Handle is the device found and *NewDevicePath (pool, the caller's)
// that device's full path with the nodes that followed Node.
typedef BOOLEAN (*BDS_FILE_MATCHES)(IN CONST EFI_DEVICE_PATH_PROTOCOL *Node);
typedef EFI_STATUS (*BDS_FILE_EXPAND)(IN EFI_DEVICE_PATH_PROTOCOL *Node, OUT EFI_HANDLE *Handle,
                                      OUT EFI_DEVICE_PATH_PROTOCOL **NewDevicePath);

typedef struct {
  BDS_FILE_MATCHES Matches;
  BDS_FILE_EXPAND Expand;
} BDS_FILE_EXPANDER;

// Tried in this order, first match wins.
inline constexpr UINTN BDS_FILE_LOADER_COUNT = 6;
extern CONST BDS_FILE_LOADER gBdsFileLoaders[BDS_FILE_LOADER_COUNT];
inline constexpr UINTN BDS_FILE_EXPANDER_COUNT = 2;
extern CONST BDS_FILE_EXPANDER gBdsFileExpanders[BDS_FILE_EXPANDER_COUNT];

// Bounds on work that only ends when the firmware stops making progress.
inline constexpr UINTN BDS_FILE_MAX_CONNECT_PASSES = 64;   // LocateDevicePath/ConnectController rounds
inline constexpr UINTN BDS_FILE_MAX_EXPANSIONS = 8;        // nested short-form expansions
inline constexpr UINTN BDS_FILE_MAX_DISPATCH_ROUNDS = 32;  // connect-everything rounds
inline constexpr UINTN BDS_FILE_MAX_PXE_RESTARTS = 4;      // Stop and retry of a network boot

// EFI_SIZE_TO_PAGES(Size) pages of EfiBootServicesCode with Type; when the firmware answers
// EFI_OUT_OF_RESOURCES for AllocateMaxAddress or AllocateAddress, anywhere instead. A Size of 0 is
// EFI_INVALID_PARAMETER. *BaseAddress changes only on success.
EFI_STATUS BdsFileAllocatePages(IN EFI_ALLOCATE_TYPE Type, IN UINTN Size, IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress);

// Runs the DXE dispatcher once: EFI_NOT_FOUND when there is no DXE services table or nothing was started.
EFI_STATUS BdsFileDispatch(VOID);

BOOLEAN BdsFileSystemSupported(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                               IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
BOOLEAN BdsFileVolumeSupported(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                               IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
BOOLEAN BdsFileMemorySupported(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                               IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
BOOLEAN BdsFilePxeSupported(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                            IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
BOOLEAN BdsFileTftpSupported(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                             IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
BOOLEAN BdsFileRangeSupported(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN EFI_HANDLE Handle,
                              IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);

EFI_STATUS BdsFileSystemLoad(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                             IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                             IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL);
EFI_STATUS BdsFileVolumeLoad(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                             IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                             IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL);
EFI_STATUS BdsFileMemoryLoad(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                             IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                             IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL);
EFI_STATUS BdsFilePxeLoad(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                          IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                          IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL);

//
// TFTP download.
//
// The context of one download, handed to BdsFileTftpProgress through the token.
typedef struct {
  UINT64 FileSize;              // announced through "tsize"; 0: none
  UINT64 DownloadedNbOfBytes;   // data bytes received so far
  UINT64 LastReportedNbOfBytes; // DownloadedNbOfBytes at the last display update
} BDS_TFTP_PROGRESS;
static_assert(sizeof(BDS_TFTP_PROGRESS) == 24 && offsetof(BDS_TFTP_PROGRESS, DownloadedNbOfBytes) == 8 &&
              offsetof(BDS_TFTP_PROGRESS, LastReportedNbOfBytes) == 16);

// The buffer of a download without announced size, and the largest one tried.
inline constexpr UINT64 TftpMaxBufferSize = 0x1000000;

// RemainingDevicePath starts at the IPv4 node naming the server; the nodes after it name the file. Handle is the
// network controller with the DHCPv4 and MTFTPv4 service bindings. On failure *BaseAddress is 0.
EFI_STATUS BdsFileTftpLoad(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                           IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                           IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL);
// The CheckPacket of the download's ReadFile: draws the progress from the DATA packets. Always EFI_SUCCESS.
EFI_STATUS EFIAPI BdsFileTftpProgress(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token, IN UINT16 PacketLen,
                                      IN EFI_MTFTP4_PACKET *Packet);

BOOLEAN BdsFileIsUsbNode(IN CONST EFI_DEVICE_PATH_PROTOCOL *Node);
BOOLEAN BdsFileIsHardDriveNode(IN CONST EFI_DEVICE_PATH_PROTOCOL *Node);
EFI_STATUS BdsFileUsbExpand(IN EFI_DEVICE_PATH_PROTOCOL *Node, OUT EFI_HANDLE *Handle,
                            OUT EFI_DEVICE_PATH_PROTOCOL **NewDevicePath);
EFI_STATUS BdsFileHardDriveExpand(IN EFI_DEVICE_PATH_PROTOCOL *Node, OUT EFI_HANDLE *Handle,
                                  OUT EFI_DEVICE_PATH_PROTOCOL **NewDevicePath);
