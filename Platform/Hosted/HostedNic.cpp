/*
 * Turns a --nic option, or a ready-made specification, into a network controller on the running
 * board. The text is parsed into a specification, a link is created for the chosen backend, and a
 * controller is built on that link, with network boot added when a file is given. Each success is
 * recorded in a process-wide map keyed by the controller handle and registered for polling.
 * Removal undoes these steps using that record, which also keeps the boot file object alive while
 * the controller refers to it.
 */
#include "HostedNic.h"

#include "HostedBoard.h"
#include "HostedOptionText.h"

#include <NetworkPxe.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace {

// A host file as a controller's network boot file, read afresh at every load.
struct HOSTED_PXE_FILE {
  NETWORK_PXE_BOOT_FILE BootFile; // first: the load file hands this pointer back
  std::string Path;
};

// The file is looked up again at each call, so a replaced file is noticed. Directories and devices
// are refused, since their size says nothing about a boot image.
EFI_STATUS PxeFileGetSize(NETWORK_PXE_BOOT_FILE *This, UINT64 *Size) {
  struct stat Info;
  if (stat(reinterpret_cast<HOSTED_PXE_FILE *>(This)->Path.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode)) {
    return EFI_NOT_FOUND;
  }
  *Size = static_cast<UINT64>(Info.st_size);
  return EFI_SUCCESS;
}

EFI_STATUS PxeFileRead(NETWORK_PXE_BOOT_FILE *This, VOID *Buffer, UINTN Size) {
  int Fd = open(reinterpret_cast<HOSTED_PXE_FILE *>(This)->Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    return EFI_NOT_FOUND;
  }
  UINTN Done = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until Size is reached, the
  // file ends or an error occurs. Bytes beyond Size in a file that has grown are ignored.
  while (Done < Size) {
    ssize_t Got = read(Fd, static_cast<UINT8 *>(Buffer) + Done, Size - Done);
    if (Got <= 0) {
      break;
    }
    Done += static_cast<UINTN>(Got);
  }
  close(Fd);
  // The file shrank between the sizing call and the load: what the caller got is not the boot file.
  return Done == Size ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Endpoint is null for tap and packet controllers. Pxe is held because the network boot code is
// given a bare pointer into it.
struct HOSTED_NIC {
  std::shared_ptr<HostedSegmentEndpoint> Endpoint;
  std::shared_ptr<HOSTED_PXE_FILE> Pxe;
};

std::map<EFI_HANDLE, HOSTED_NIC> &Nics() {
  static std::map<EFI_HANDLE, HOSTED_NIC> Map;
  return Map;
}

// Distinct default addresses for the controllers of this process.
UINT32 gNextMac = 1;

// Adapts the controller poll to the board's callback form. The function together with the handle
// identifies the registration when it is removed.
BOOLEAN NicPoll(VOID *Context) { return NetworkControllerPoll(static_cast<EFI_HANDLE>(Context)); }

bool ParseMac(const std::string &Text, EFI_MAC_ADDRESS *Mac) {
  // Six pairs of digits and five separators make 17 characters; pair k starts at 3 * k. Colons and
  // dashes are both accepted, even mixed.
  if (Text.size() != 17) {
    return false;
  }
  EFI_MAC_ADDRESS Result = {};
  for (size_t Index = 0; Index < 6; Index++) {
    std::string Pair = Text.substr(Index * 3, 2);
    if (Index < 5 && Text[Index * 3 + 2] != ':' && Text[Index * 3 + 2] != '-') {
      return false;
    }
    // strtoul alone would accept a sign or a space in the pair, so both characters are checked
    // first.
    if (!std::isxdigit(static_cast<unsigned char>(Pair[0])) || !std::isxdigit(static_cast<unsigned char>(Pair[1]))) {
      return false;
    }
    Result.Addr[Index] = static_cast<UINT8>(std::strtoul(Pair.c_str(), nullptr, 16));
  }
  *Mac = Result;
  return true;
}

} // namespace

// Spec is written only when the whole text is valid, so a failed parse leaves the caller's value
// untouched.
bool HostedNicParse(const std::string &Text, HOSTED_NIC_SPEC *Spec, std::string *Error) {
  HOSTED_NIC_SPEC Result;
  std::vector<std::string> Fields = HostedSplitOptionFields(Text);
  const std::string &Backend = Fields[0];
  if (Backend == "virtual") {
    Result.Kind = HostedNicVirtual;
  } else if (Backend.rfind("virtual:", 0) == 0 && Backend.size() > 8) {
    Result.Kind = HostedNicVirtual;
    Result.Name = Backend.substr(8);
  } else if (Backend.rfind("tap:", 0) == 0 && Backend.size() > 4) {
    Result.Kind = HostedNicTap;
    Result.Name = Backend.substr(4);
  } else if (Backend.rfind("packet:", 0) == 0 && Backend.size() > 7) {
    Result.Kind = HostedNicPacket;
    Result.Name = Backend.substr(7);
  } else {
    *Error = "--nic: expected virtual, tap:NAME or packet:IFNAME, not '" + Backend + "'";
    return false;
  }
  bool SeenMac = false, SeenVlan = false;
  // FieldStart is the offset of the current field in Text, needed because a pxe= name is cut from
  // Text and not from the split fields. In tap:t0,vlan=5,pxe=a,b the fields start at 0, 7 and 14,
  // so the name begins at 18 and is a,b.
  size_t FieldStart = Fields[0].size() + 1;
  for (size_t Index = 1; Index < Fields.size(); FieldStart += Fields[Index].size() + 1, Index++) {
    const std::string &Field = Fields[Index];
    if (Field.rfind("pxe=", 0) == 0) {
      // The file name may hold commas: it takes the rest of the text.
      Result.PxeFile = Text.substr(FieldStart + 4);
      if (Result.PxeFile.empty()) {
        *Error = "--nic: pxe= wants a file";
        return false;
      }
      // Everything after pxe= belongs to the file name, so mac= and vlan= must come before it.
      break;
    }
    if (Field.rfind("mac=", 0) == 0 && !SeenMac) {
      SeenMac = true;
      // The lowest bit of the first byte marks a group address, which a station cannot have: 02
      // passes, 01 is refused.
      if (!ParseMac(Field.substr(4), &Result.Mac) || (Result.Mac.Addr[0] & 1) != 0) {
        *Error = "--nic: mac= wants a unicast address XX:XX:XX:XX:XX:XX, not '" + Field.substr(4) + "'";
        return false;
      }
      Result.HasMac = true;
    } else if (Field.rfind("vlan=", 0) == 0 && !SeenVlan) {
      SeenVlan = true;
      std::string Number = Field.substr(5);
      char *End = nullptr;
      unsigned long Value = Number.empty() ? 0 : std::strtoul(Number.c_str(), &End, 10);
      // The empty test must stay first: strtoul is not called for an empty number and End is then
      // still null. The digit test rejects signs and spaces that strtoul would skip.
      if (Number.empty() || *End != '\0' || !std::isdigit(static_cast<unsigned char>(Number[0])) || Value > 4094) {
        *Error = "--nic: vlan= wants a number from 0 to 4094, not '" + Number + "'";
        return false;
      }
      Result.Vlan = static_cast<UINT16>(Value);
    } else {
      *Error = "--nic: unknown or repeated option '" + Field + "'";
      return false;
    }
  }
  *Spec = Result;
  return true;
}

EFI_STATUS HostedNicAdd(const std::string &Text, EFI_HANDLE *Controller, std::string *Error) {
  HOSTED_NIC_SPEC Spec;
  if (!HostedNicParse(Text, &Spec, Error)) {
    return EFI_INVALID_PARAMETER;
  }
  return HostedNicAdd(Spec, Controller, Error);
}

EFI_STATUS HostedNicAdd(const HOSTED_NIC_SPEC &Spec, EFI_HANDLE *Controller, std::string *Error) {
  std::string Ignored;
  // Lets the code below write a message without testing for null each time.
  if (Error == nullptr) {
    Error = &Ignored;
  }
  if (!HostedIsRunning()) {
    *Error = "--nic: the board is not running";
    return EFI_NOT_READY;
  }
  EFI_STATUS Status = NetworkDriversInstall();
  // EFI_ALREADY_STARTED is the normal answer once an earlier controller has brought the drivers
  // in.
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    *Error = "--nic: the network drivers did not install";
    return Status;
  }
  EFI_MAC_ADDRESS Mac = Spec.Mac;
  if (!Spec.HasMac) {
    // The serial fills the last three bytes under a locally administered prefix, so the first
    // default is 02:46:57:00:00:01. A controller with its own address uses up no serial.
    UINT32 Serial = gNextMac++;
    UINT8 Default[6] = {0x02, 0x46, 0x57, static_cast<UINT8>(Serial >> 16), static_cast<UINT8>(Serial >> 8),
                        static_cast<UINT8>(Serial)};
    std::copy(Default, Default + 6, Mac.Addr);
  }
  std::shared_ptr<HOSTED_PXE_FILE> Pxe;
  if (!Spec.PxeFile.empty()) {
    Pxe = std::make_shared<HOSTED_PXE_FILE>();
    Pxe->BootFile = {PxeFileGetSize, PxeFileRead};
    Pxe->Path = Spec.PxeFile;
    UINT64 Size = 0;
    // Checked before any link or controller exists, so a wrong path leaves nothing to undo. The
    // size itself is not kept; it is asked for again at load time.
    if (EFI_ERROR(PxeFileGetSize(&Pxe->BootFile, &Size))) {
      *Error = "--nic: pxe= file '" + Spec.PxeFile + "' cannot be read";
      return EFI_NOT_FOUND;
    }
  }
  std::shared_ptr<HostedSegmentEndpoint> Endpoint;
  NETWORK_LINK *Link = nullptr;
  // Only the virtual backend fills Endpoint. Controllers naming the same segment share it and so
  // see each other's frames.
  switch (Spec.Kind) {
  case HostedNicVirtual:
    Link = HostedLinkVirtualCreate(HostedSegment::Get(Spec.Name), Mac, &Endpoint);
    break;
  case HostedNicTap:
    Link = HostedLinkTapCreate(Spec.Name, Mac, Error);
    break;
  case HostedNicPacket:
    Link = HostedLinkPacketCreate(Spec.Name, Mac, Error);
    break;
  }
  if (Link == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  EFI_HANDLE Handle = nullptr;
  Status = NetworkControllerCreate(Link, Spec.Vlan, &Handle);
  if (EFI_ERROR(Status)) {
    *Error = "--nic: the controller could not be created";
    return Status;
  }
  if (Pxe != nullptr) {
    Status = NetworkPxeInstall(Handle, &Pxe->BootFile);
    if (EFI_ERROR(Status)) {
      // A controller without the network boot it was asked for is not kept. It is not yet in the
      // map or the poll list, so destroying it is enough.
      NetworkControllerDestroy(Handle);
      *Error = "--nic: the network boot protocols could not be installed";
      return Status;
    }
  }
  // Storing Pxe here keeps the boot file alive after this function returns; the installed
  // protocols still point to it.
  Nics()[Handle] = HOSTED_NIC{Endpoint, Pxe};
  HostedAddPoll(NicPoll, Handle);
  if (Controller != nullptr) {
    *Controller = Handle;
  }
  return EFI_SUCCESS;
}

// Null for an unknown handle and also for a controller that is not on a virtual segment.
std::shared_ptr<HostedSegmentEndpoint> HostedNicEndpoint(EFI_HANDLE Controller) {
  auto Found = Nics().find(Controller);
  return Found == Nics().end() ? nullptr : Found->second.Endpoint;
}

EFI_STATUS HostedNicRemove(EFI_HANDLE Controller) {
  auto Found = Nics().find(Controller);
  if (Found == Nics().end()) {
    return EFI_NOT_FOUND;
  }
  // Network boot sits on the controller, so it is removed first. EFI_NOT_FOUND is accepted, as
  // there is then nothing left to uninstall; any other failure leaves the record and the polling
  // in place.
  if (Found->second.Pxe != nullptr && HostedIsRunning()) {
    EFI_STATUS Status = NetworkPxeUninstall(Controller);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      return Status;
    }
  }
  // Once the board has stopped, its services are not called any more and only the bookkeeping here
  // is cleared.
  EFI_STATUS Status = HostedIsRunning() ? NetworkControllerDestroy(Controller) : EFI_SUCCESS;
  if (EFI_ERROR(Status)) {
    return Status;
  }
  HostedRemovePoll(NicPoll, Controller);
  Nics().erase(Found);
  return EFI_SUCCESS;
}

VOID HostedNicRemoveAll() {
  // Each pass erases one entry, in HostedNicRemove or below, so the loop ends even when a removal
  // fails. The first entry is fetched anew because erasing invalidates its iterator.
  while (!Nics().empty()) {
    EFI_HANDLE Controller = Nics().begin()->first;
    if (EFI_ERROR(HostedNicRemove(Controller))) {
      // Still held by a driver that would not let go: forget it; the core's shutdown reports what leaks.
      HostedRemovePoll(NicPoll, Controller);
      Nics().erase(Controller);
    }
  }
  // The drivers go last, after the controllers they serve.
  if (HostedIsRunning()) {
    NetworkDriversUninstall();
  }
}
