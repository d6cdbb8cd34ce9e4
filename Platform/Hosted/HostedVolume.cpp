// The backing store of a volume over a host directory. Names arrive already resolved ("." and ".." gone, '\'
// between names), so a path can never leave the directory; names holding '/' are refused for the same reason.
#include "HostedVolume.h"

#include <StorageVolume.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// Host directories are served to the storage driver through three callbacks. HostedVolumeAdd
// checks a directory, fills a record with the callbacks and a label, and registers its Backing;
// the driver passes that pointer back and VolumeOf turns it into the record again. Each callback
// maps the volume path with HostPath and asks the host afresh, so no descriptor or listing is kept
// between calls. Records stay in Volumes until HostedVolumeRemoveAll, which has to unregister them
// before it frees them.
struct HOSTED_VOLUME {
  STORAGE_BACKING Backing; // first: the storage driver hands this pointer back
  std::string Root;
  std::u16string Label;
};

// Holding pointers keeps each record at a fixed address while the vector grows; the driver has the
// address of its Backing.
std::vector<std::unique_ptr<HOSTED_VOLUME>> &Volumes() {
  static std::vector<std::unique_ptr<HOSTED_VOLUME>> TheVolumes;
  return TheVolumes;
}

HOSTED_VOLUME *VolumeOf(STORAGE_BACKING *This) { return reinterpret_cast<HOSTED_VOLUME *>(This); }

// The host path of a volume path; FALSE for a name the host would read differently.
bool HostPath(HOSTED_VOLUME *Volume, const CHAR16 *Path, std::string *Host) {
  std::u16string Text(Path);
  if (Text.find(u'/') != std::u16string::npos || Text.find(u'\0') != std::u16string::npos) {
    return false;
  }
  // The test for '/' has to come first, since afterwards a slash inside a name would look like a
  // separator. With root /srv/esp, EFI\BOOT becomes /srv/esp/EFI/BOOT, and an empty path is the
  // root itself.
  std::replace(Text.begin(), Text.end(), u'\\', u'/');
  *Host = Text.empty() ? Volume->Root : Volume->Root + "/" + HostedUcs2ToUtf8(Text);
  return true;
}

EFI_TIME ToEfiTime(time_t Seconds) {
  tm Fields = {};
  gmtime_r(&Seconds, &Fields);
  EFI_TIME Time = {};
  // tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2. The result is
  // in UTC.
  Time.Year = static_cast<UINT16>(Fields.tm_year + 1900);
  Time.Month = static_cast<UINT8>(Fields.tm_mon + 1);
  Time.Day = static_cast<UINT8>(Fields.tm_mday);
  Time.Hour = static_cast<UINT8>(Fields.tm_hour);
  Time.Minute = static_cast<UINT8>(Fields.tm_min);
  // A leap second can arrive as 60, which EFI_TIME does not allow.
  Time.Second = static_cast<UINT8>(std::min(Fields.tm_sec, 59));
  Time.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return Time;
}

EFI_STATUS EFIAPI VolumeGetInfo(STORAGE_BACKING *This, const CHAR16 *Path, STORAGE_NODE_INFO *Info) {
  std::string Host;
  struct stat Status;
  // stat follows symbolic links, so a link is reported as its target; sockets, devices and
  // dangling links count as not found.
  if (!HostPath(VolumeOf(This), Path, &Host) || stat(Host.c_str(), &Status) != 0 ||
      !(S_ISREG(Status.st_mode) || S_ISDIR(Status.st_mode))) {
    return EFI_NOT_FOUND;
  }
  Info->Directory = S_ISDIR(Status.st_mode) ? TRUE : FALSE;
  Info->Size = Info->Directory ? 0 : static_cast<UINT64>(Status.st_size);
  Info->ModificationTime = ToEfiTime(Status.st_mtime);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VolumeRead(STORAGE_BACKING *This, const CHAR16 *Path, UINT64 Offset, VOID *Buffer, UINTN *Size) {
  std::string Host;
  if (!HostPath(VolumeOf(This), Path, &Host)) {
    return EFI_NOT_FOUND;
  }
  int Fd = open(Host.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    return EFI_NOT_FOUND;
  }
  UINTN Done = 0;
  // pread may return less than asked, so the loop goes on until the request is filled or the file
  // ends. Reading at or past the end is a success with *Size 0; on an error *Size keeps its old
  // value.
  while (Done < *Size) {
    ssize_t Count = pread(Fd, static_cast<UINT8 *>(Buffer) + Done, *Size - Done, static_cast<off_t>(Offset + Done));
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count < 0) {
      close(Fd);
      return EFI_DEVICE_ERROR;
    }
    if (Count == 0) {
      break;
    }
    Done += static_cast<UINTN>(Count);
  }
  close(Fd);
  *Size = Done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VolumeReadDirectory(STORAGE_BACKING *This, const CHAR16 *Path, UINTN Index, CHAR16 *Name,
                                      UINTN *NameSize) {
  std::string Host;
  if (!HostPath(VolumeOf(This), Path, &Host)) {
    return EFI_NOT_FOUND;
  }
  DIR *Directory = opendir(Host.c_str());
  if (Directory == nullptr) {
    return EFI_NOT_FOUND;
  }
  std::vector<std::string> Names;
  while (dirent *Entry = readdir(Directory)) {
    std::string Entry8 = Entry->d_name;
    if (Entry8 != "." && Entry8 != "..") {
      Names.push_back(Entry8);
    }
  }
  closedir(Directory);
  // readdir promises no order. Sorting lets a caller step Index through separate calls and meet
  // each name once, as long as the directory does not change meanwhile.
  std::sort(Names.begin(), Names.end());
  if (Index >= Names.size()) {
    return EFI_NOT_FOUND;
  }
  std::u16string Text = HostedUtf8ToUcs2(Names[Index]);
  // Sizes are in bytes and include the terminator: "BOOT" needs 10. A short buffer is left
  // untouched and the caller gets the needed size.
  UINTN Needed = (Text.size() + 1) * sizeof(CHAR16);
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::copy(Text.begin(), Text.end(), Name);
  Name[Text.size()] = 0;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS HostedVolumeAdd(const std::string &Directory, EFI_HANDLE *Handle) {
  struct stat Status;
  if (Directory.empty() || stat(Directory.c_str(), &Status) != 0 || !S_ISDIR(Status.st_mode)) {
    return EFI_NOT_FOUND;
  }
  auto Volume = std::make_unique<HOSTED_VOLUME>();
  Volume->Root = Directory;
  // Without this, "/srv/esp/" would give an empty label instead of "esp". A lone "/" is kept.
  while (Volume->Root.size() > 1 && Volume->Root.back() == '/') {
    Volume->Root.pop_back();
  }
  size_t Slash = Volume->Root.rfind('/');
  Volume->Label = HostedUtf8ToUcs2(Slash == std::string::npos ? Volume->Root : Volume->Root.substr(Slash + 1));
  Volume->Backing.GetInfo = VolumeGetInfo;
  Volume->Backing.Read = VolumeRead;
  Volume->Backing.ReadDirectory = VolumeReadDirectory;
  // This points into the record's own string, so Label must not change after this.
  Volume->Backing.Label = Volume->Label.c_str();
  EFI_STATUS Result = StorageAddVolume(&Volume->Backing, Handle);
  // On failure the record is freed on return.
  if (!EFI_ERROR(Result)) {
    Volumes().push_back(std::move(Volume));
  }
  return Result;
}

VOID HostedVolumeRemoveAll() {
  StorageRemoveAllVolumes();
  Volumes().clear();
}
