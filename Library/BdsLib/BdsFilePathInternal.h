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

//
// Android boot images.
//
// The head of an Android boot image (format version 0) as it lies at the start of its partition, little-endian.
#pragma pack(push, 1)
typedef struct {
  UINT8 Magic[8]; // "ANDROID!"
  UINT32 KernelSize;
  UINT32 KernelAddress;
  UINT32 RamdiskSize;
  UINT32 RamdiskAddress; // rewritten in the memory copy with the RAM disk's address
  UINT32 SecondStageSize;
  UINT32 SecondStageAddress;
  UINT32 TagsAddress;
  UINT32 PageSize;
  UINT32 Reserved[2];
  UINT8 Name[16];
  UINT8 KernelArgs[512];
} ANDROID_BOOTIMG_HEADER;
#pragma pack(pop)
UEFI_LAYOUT(ANDROID_BOOTIMG_HEADER, 576);
UEFI_OFFSET(ANDROID_BOOTIMG_HEADER, KernelSize, 8);
UEFI_OFFSET(ANDROID_BOOTIMG_HEADER, KernelAddress, 12);
UEFI_OFFSET(ANDROID_BOOTIMG_HEADER, RamdiskSize, 16);
UEFI_OFFSET(ANDROID_BOOTIMG_HEADER, RamdiskAddress, 20);
UEFI_OFFSET(ANDROID_BOOTIMG_HEADER, PageSize, 36);
UEFI_OFFSET(ANDROID_BOOTIMG_HEADER, Name, 48);
UEFI_OFFSET(ANDROID_BOOTIMG_HEADER, KernelArgs, 64);

inline constexpr CHAR8 ANDROID_BOOTIMG_MAGIC[8] = {'A', 'N', 'D', 'R', 'O', 'I', 'D', '!'};
// In an arm64 kernel image: the second section's virtual address and raw size, whose sum ends the kernel proper
// and so starts the tree appended to it.
inline constexpr UINTN ANDROID_KERNEL_DTB_ADDRESS_OFFSET = 300;
inline constexpr UINTN ANDROID_KERNEL_DTB_SIZE_OFFSET = 304;

// One parsed Boot#### option, in pool (zero-filled); LoadOption is the variable's data, owned by the record, and
// the three pointers point into it.
typedef struct {
  UINT16 LoadOptionIndex;
  VOID *LoadOption;
  UINTN LoadOptionSize;
  UINT32 Attributes;
  UINT16 FilePathListLength;
  CHAR16 *Description;
  EFI_DEVICE_PATH_PROTOCOL *FilePathList;
  VOID *OptionalData; // NULL when the file path list ends the variable
  UINTN OptionalDataSize;
} BOOT_OPTION_ENTRY;

// The load of the device-kind table's range entry: the partition before RemainingDevicePath holds an Android boot
// image, which a Boot#### option must name by exactly DevicePath. Type is not used: the kernel goes where its
// header asks. On success *BaseAddress is the kernel's address and *FileSize its size; the partition copy and the
// RAM disk stay allocated, and the tree appended to the kernel is the firmware's device-tree table.
EFI_STATUS BdsFileRangeLoad(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath, IN EFI_HANDLE Handle,
                            IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, IN EFI_ALLOCATE_TYPE Type,
                            IN OUT EFI_PHYSICAL_ADDRESS *BaseAddress, OUT UINTN *FileSize OPTIONAL);
// Places the kernel and RAM disk of the boot image in Image (ImageSize bytes, the partition's copy, writable:
// the RAM disk's address goes into its header) and publishes the appended tree. A header whose fields do not fit
// Image is EFI_INVALID_PARAMETER before anything is allocated; a failure leaves nothing allocated.
EFI_STATUS BdsFileBootImageLoad(IN VOID *Image, IN UINTN ImageSize, OUT EFI_PHYSICAL_ADDRESS *BaseAddress,
                                OUT UINTN *FileSize OPTIONAL);

// The first Boot#### (from Boot0000 on, up to the first missing one) whose file path list is DevicePath.
EFI_STATUS BdsFileFindBootOption(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, OUT BOOT_OPTION_ENTRY **Option);
EFI_STATUS BdsFileReadBootOption(IN UINT16 Index, OUT BOOT_OPTION_ENTRY **Option);
// Fills *Option (a new record when *Option is NULL) from Data, which the record then owns. On failure neither a
// new record nor Data is kept; a record given stays the caller's.
EFI_STATUS BdsFileParseLoadOption(IN VOID *Data, IN UINTN DataSize, IN OUT BOOT_OPTION_ENTRY **Option);
// Releases the record and the variable data it owns.
VOID BdsFileFreeBootOption(IN BOOT_OPTION_ENTRY *Option);
// The variable in pool (*Data, *Size); when it is missing and a default is given, the default is stored and a
// copy of it returned.
EFI_STATUS BdsFileReadVariable(IN CONST CHAR16 *Name, IN EFI_GUID *VendorGuid, IN CONST VOID *DefaultValue OPTIONAL,
                               IN OUT UINTN *Size, OUT VOID **Data);
