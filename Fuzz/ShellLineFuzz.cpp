// The shell's command line over arbitrary text: the splitter's quoting, caret escapes and comments, and the line
// runner with the commands that touch nothing outside the firmware (help, stall, cd, fsN:, dmpstore, ifconfig
// with no interfaces, ping with no IPv4 service, exit, and run/start/boot of images that are not there), with one
// volume mapped as fs0:. The split must be NULL-terminated and reproduce itself: the arguments written back as
// quoted, escaped words split into the same arguments, and a line with no quote, caret or '#' splits at its
// blanks and nowhere else. The runner reports exit only for an "exit" line and gives back everything it took.
//
// Input: one byte of switches (bit 0: the line is UCS-2 from byte pairs, else one character per byte; bit 1: the
// shell protocol is not installed), then the line.
#include "FuzzCore.h"

#include "PlatformShell.h"
#include "StorageVolume.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const char *What, const std::u16string &Line) {
  std::string Narrow;
  for (CHAR16 Character : Line) {
    Narrow += Character >= 0x20 && Character < 0x7F ? static_cast<char>(Character) : '?';
  }
  std::fprintf(stderr, "fuzz: %s: \"%s\"\n", What, Narrow.c_str());
  std::abort();
}

// A volume with one directory and one file, so that fs0: and cd have something to map and walk.
EFI_STATUS EFIAPI VolumeGetInfo(STORAGE_BACKING *, const CHAR16 *Path, STORAGE_NODE_INFO *Info) {
  *Info = {};
  std::u16string Name(Path);
  if (Name.empty() || Name == u"EFI") {
    Info->Directory = TRUE;
    return EFI_SUCCESS;
  }
  if (Name == u"EFI\\notes.txt") {
    Info->Size = 5;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI VolumeRead(STORAGE_BACKING *, const CHAR16 *Path, UINT64 Offset, VOID *Buffer, UINTN *Size) {
  if (std::u16string(Path) != u"EFI\\notes.txt") {
    return EFI_NOT_FOUND;
  }
  UINTN Left = Offset >= 5 ? 0 : static_cast<UINTN>(5 - Offset);
  *Size = *Size < Left ? *Size : Left;
  std::memcpy(Buffer, "notes" + Offset, *Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VolumeReadDirectory(STORAGE_BACKING *, const CHAR16 *Path, UINTN Index, CHAR16 *Name,
                                      UINTN *NameSize) {
  std::u16string Directory(Path);
  const CHAR16 *Entry = Directory.empty() ? u"EFI" : (Directory == u"EFI" ? u"notes.txt" : nullptr);
  if (Entry == nullptr || Index != 0) {
    return EFI_NOT_FOUND;
  }
  UINTN Size = (std::u16string(Entry).size() + 1) * sizeof(CHAR16);
  if (*NameSize < Size) {
    *NameSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, Entry, Size);
  *NameSize = Size;
  return EFI_SUCCESS;
}

STORAGE_BACKING gBacking = {VolumeGetInfo, VolumeRead, VolumeReadDirectory, u"SHELL"};

EFI_STATUS RunnerLoadImage(VOID *, CONST CHAR16 *, EFI_HANDLE *) { return EFI_NOT_FOUND; }
const SHELL_RUNNER gRunner = {RunnerLoadImage, nullptr, u"Kestrel"};

bool IsBlank(CHAR16 Character) { return Character == u' ' || Character == u'\t'; }

std::vector<std::u16string> Split(const std::u16string &Line) {
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  if (EFI_ERROR(ShellSplitLine(Line.c_str(), &Argv, &Argc))) {
    Fail("a line that does not split", Line);
  }
  if (Argv == nullptr || Argv[Argc] != nullptr) {
    Fail("arguments without their NULL", Line);
  }
  std::vector<std::u16string> Arguments;
  for (UINTN Index = 0; Index < Argc; Index++) {
    Arguments.emplace_back(Argv[Index]);
  }
  ShellFreeArguments(Argv, Argc);
  return Arguments;
}

void CheckSplit(const std::u16string &Line) {
  std::vector<std::u16string> Arguments = Split(Line);
  // Written back as quoted words with the specials escaped, they split the same.
  std::u16string Quoted;
  for (const std::u16string &Argument : Arguments) {
    Quoted += u" \"";
    for (CHAR16 Character : Argument) {
      if (Character == u'^' || Character == u'"') {
        Quoted += u'^';
      }
      Quoted += Character;
    }
    Quoted += u'"';
  }
  if (Split(Quoted) != Arguments) {
    Fail("the arguments written back split otherwise", Line);
  }
  // Plain text splits at its blanks.
  if (Line.find_first_of(u"\"^#") == std::u16string::npos) {
    std::vector<std::u16string> Words;
    std::u16string Word;
    for (CHAR16 Character : Line + u" ") {
      if (IsBlank(Character)) {
        if (!Word.empty()) {
          Words.push_back(Word);
        }
        Word.clear();
      } else {
        Word += Character;
      }
    }
    if (Words != Arguments) {
      Fail("plain text split other than at its blanks", Line);
    }
  }
}

// A wait the hand-driven clock would have to walk through for minutes gains the search nothing.
bool StallsLong(const std::u16string &Line) {
  std::u16string Lower;
  for (CHAR16 Character : Line) {
    Lower += (Character >= u'A' && Character <= u'Z') ? static_cast<CHAR16>(Character + 32) : Character;
  }
  if (Lower.find(u"stall") == std::u16string::npos) {
    return false;
  }
  size_t Digits = 0;
  for (CHAR16 Character : Lower) {
    Digits = Character >= u'0' && Character <= u'9' ? Digits + 1 : 0;
    if (Digits >= 7) {
      return true;
    }
  }
  return false;
}

bool FirstWordIsExit(const std::u16string &Line) {
  std::vector<std::u16string> Arguments = Split(Line);
  if (Arguments.empty() || Arguments[0].size() != 4) {
    return false;
  }
  for (size_t Index = 0; Index < 4; Index++) {
    CHAR16 Character = Arguments[0][Index];
    if ((Character | 0x20) != u"exit"[Index]) {
      return false;
    }
  }
  return true;
}

std::u16string gLine;
bool gWithService = true;

void Run(const uint8_t *, size_t) {
  CheckSplit(gLine);
  if (StallsLong(gLine)) {
    return;
  }
  // Without the shell protocol the runner still runs what needs none.
  bool Service = gWithService && !EFI_ERROR(ShellServiceInstall());
  BOOLEAN Exit = FALSE;
  ShellRunLine(&gRunner, gLine.c_str(), &Exit);
  ShellIsCommand(gLine.c_str());
  if (Service) {
    ShellServiceUninstall();
  }
  if (Exit && !FirstWordIsExit(gLine)) {
    Fail("exit from a line that does not say so", gLine);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzCore::Start();
  EFI_HANDLE Volume = nullptr;
  if (EFI_ERROR(StorageAddVolume(&gBacking, &Volume))) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1 || Size > 4096) {
    return 0;
  }
  const UINT8 Switches = Data[0];
  std::u16string Line;
  if ((Switches & 0x01) != 0) {
    for (size_t Index = 1; Index + 1 < Size; Index += 2) {
      Line += static_cast<CHAR16>(Data[Index] | (Data[Index + 1] << 8));
    }
  } else {
    for (size_t Index = 1; Index < Size; Index++) {
      Line += static_cast<CHAR16>(Data[Index]);
    }
  }
  gLine = Line.c_str(); // up to the first NUL, as a line reaches the shell
  gWithService = (Switches & 0x02) == 0;
  FuzzCore::RunBalanced(Run, Data, Size, "the shell line runner");
  return 0;
}
