// The host side of the hosted board's shell: bringing its services up and down, finding the build's images,
// script files and the terminal loop.
#include "HostedShell.h"

#include "HostedConsole.h"
#include "HostedVolume.h"

#include <CoreDevicePathProtocols.h>
#include <HiiBrowser.h>
#include <HiiDatabase.h>
#include <PlatformShell.h>

#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/Protocol/Shell.h>

#include <fstream>
#include <sys/stat.h>

#ifndef HOSTED_SHELL_IMAGE_DIRECTORY
// Brings up the services the shell stands on, takes them down in reverse, and passes lines to the
// shell. Script files become lists of lines, and lists and typed input alike go through
// HostedShellRunLine, which converts the text and supplies the runner that finds images by name.
// File-scope flags record whether the shell is up and which services this start installed itself,
// so that stopping removes just those.
#define HOSTED_SHELL_IMAGE_DIRECTORY "."
#endif

namespace {

std::vector<std::string> &ImageDirectories() {
  // HostedShellStop leaves this list alone, so added directories carry over to a later start.
  static std::vector<std::string> Directories;
  return Directories;
}

bool IsFile(const std::string &Path) {
  struct stat Status;
  return stat(Path.c_str(), &Status) == 0 && S_ISREG(Status.st_mode);
}

// A name without any separator is an image of the build; anything else a host path, when there is such a file.
EFI_STATUS LoadImageByName(VOID *Context, const CHAR16 *Name, EFI_HANDLE *Image) {
  std::string Text = HostedUcs2ToUtf8(Name);
  if (Text.empty()) {
    return EFI_NOT_FOUND;
  }
  if (Text.find_first_of("/\\:") == std::string::npos) {
    // Reversed, so the latest addition wins and the build's directory comes last: after adding A
    // and then B, "Hello" is tried as B/Hello.so, A/Hello.so and then in
    // HOSTED_SHELL_IMAGE_DIRECTORY.
    std::vector<std::string> Directories(ImageDirectories().rbegin(), ImageDirectories().rend());
    Directories.push_back(HOSTED_SHELL_IMAGE_DIRECTORY);
    for (const std::string &Directory : Directories) {
      std::string Path = Directory + "/" + Text + ".so";
      if (IsFile(Path)) {
        return HostedLoadImageFile(Path, Image);
      }
    }
  }
  // A bare name that matched no .so gets here too and is tried as a file in the current host
  // directory. Text with a colon, such as fs0:\App.efi, is a shell path and not looked up on the
  // host.
  if (Text.find(':') == std::string::npos && IsFile(Text)) {
    return HostedLoadImageFile(Text, Image);
  }
  return EFI_NOT_FOUND;
}

const SHELL_RUNNER Runner = {LoadImageByName, nullptr, u"Kestrel"};

bool mStarted = false;
// What HostedShellStart brought up itself (the board may have installed these at start-up already).
bool mOwnDevicePathProtocols = false;
bool mOwnHii = false;
bool mOwnBrowser = false;

} // namespace

EFI_STATUS HostedShellStart(const std::vector<std::string> &VolumeDirectories) {
  if (!HostedIsRunning()) {
    return EFI_NOT_READY;
  }
  if (mStarted) {
    return EFI_ALREADY_STARTED;
  }
  // Set before the work begins: the HostedShellStop call on failure would otherwise return at once
  // and leave half of the services up.
  mStarted = true;
  EFI_STATUS Status = CoreInstallDevicePathProtocols();
  // Taken from the raw status, before EFI_ALREADY_STARTED is turned into success, so a service
  // that was there already is not counted as owned.
  mOwnDevicePathProtocols = !EFI_ERROR(Status);
  if (Status == EFI_ALREADY_STARTED) {
    Status = EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    Status = HiiDatabaseInstall();
    mOwnHii = !EFI_ERROR(Status);
    if (Status == EFI_ALREADY_STARTED) {
      Status = EFI_SUCCESS;
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = HiiBrowserInstall();
    mOwnBrowser = !EFI_ERROR(Status);
    if (Status == EFI_ALREADY_STARTED) {
      Status = EFI_SUCCESS;
    }
  }
  for (size_t Index = 0; Index < VolumeDirectories.size() && !EFI_ERROR(Status); Index++) {
    Status = HostedVolumeAdd(VolumeDirectories[Index]);
  }
  if (!EFI_ERROR(Status)) {
    Status = ShellServiceInstall();
  }
  if (EFI_ERROR(Status)) {
    HostedShellStop();
  }
  return Status;
}

VOID HostedShellStop() {
  if (!mStarted) {
    return;
  }
  // Reverse order of the start: the shell and volumes go before the services beneath them.
  ShellServiceUninstall();
  HostedVolumeRemoveAll();
  if (mOwnBrowser) {
    HiiBrowserUninstall();
  }
  if (mOwnHii) {
    HiiDatabaseUninstall();
  }
  if (mOwnDevicePathProtocols) {
    CoreUninstallDevicePathProtocols();
  }
  mOwnHii = false;
  mOwnBrowser = false;
  mOwnDevicePathProtocols = false;
  mStarted = false;
}

VOID HostedShellAddImageDirectory(const std::string &Directory) { ImageDirectories().push_back(Directory); }

EFI_STATUS HostedShellRunLine(const std::string &Line, bool *Exit) {
  BOOLEAN Done = FALSE;
  std::u16string Text = HostedUtf8ToUcs2(Line);
  EFI_STATUS Status = ShellRunLine(&Runner, Text.c_str(), &Done);
  if (Exit != nullptr) {
    *Exit = Done != FALSE;
  }
  return Status;
}

EFI_STATUS HostedShellRunLines(const std::vector<std::string> &Lines, bool *Exit) {
  EFI_STATUS Status = EFI_SUCCESS;
  bool Done = false;
  for (size_t Index = 0; Index < Lines.size() && !Done; Index++) {
    std::string Line = Lines[Index];
    // std::getline strips only the LF, so a line ending in CR LF still carries its CR here.
    if (!Line.empty() && Line.back() == '\r') {
      Line.pop_back();
    }
    EFI_STATUS LineStatus = HostedShellRunLine(Line, &Done);
    // "exit" hands on the status of what ran before it.
    if (!Done) {
      Status = LineStatus;
    }
  }
  if (Exit != nullptr) {
    *Exit = Done;
  }
  return Status;
}

EFI_STATUS HostedShellRunScript(const std::string &File, bool *Exit) {
  std::ifstream Stream(File);
  // This return leaves *Exit untouched, so the caller has to initialise it.
  if (!Stream) {
    return EFI_NOT_FOUND;
  }
  std::vector<std::string> Lines;
  // The file is read to its end before the first line runs, so lines that change the script do not
  // affect this run.
  for (std::string Line; std::getline(Stream, Line);) {
    Lines.push_back(Line);
  }
  ShellSetBatchActive(TRUE);
  EFI_STATUS Status = HostedShellRunLines(Lines, Exit);
  ShellSetBatchActive(FALSE);
  return Status;
}

EFI_STATUS HostedShellRunInteractive() {
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  for (;;) {
    const CHAR16 *Directory = nullptr;
    EFI_SHELL_PROTOCOL *Shell = nullptr;
    // Looked up again for each prompt, so that it follows a change of directory.
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Shell)))) {
      Directory = Shell->GetCurDir(nullptr);
    }
    Print(u"%s> ", Directory != nullptr ? Directory : u"Shell");
    std::u16string Line;
    bool Ended = false;
    for (;;) {
      EFI_INPUT_KEY Key;
      if (In == nullptr || EFI_ERROR(In->ReadKeyStroke(In, &Key))) {
        // No key means end of input only when the console is not a terminal and nothing is
        // pending; otherwise wait 10 ms and poll again.
        if (!HostedConsoleReadsTerminal() && HostedConsolePendingKeys() == 0) {
          Ended = true;
          break;
        }
        gBS->Stall(10000);
        continue;
      }
      if (Key.UnicodeChar == u'\r' || Key.UnicodeChar == u'\n') {
        Print(u"\r\n");
        break;
      }
      if (Key.UnicodeChar == 0x08) {
        if (!Line.empty()) {
          Line.pop_back();
          Print(u"\b \b");
        }
        continue;
      }
      // Control characters and keys without a character (UnicodeChar 0) are dropped here.
      if (Key.UnicodeChar >= 0x20) {
        Line.push_back(Key.UnicodeChar);
        Print(u"%c", Key.UnicodeChar);
      }
    }
    // Text left without a line end when the input stops is still run below, as the last line.
    if (Ended && Line.empty()) {
      Print(u"\r\n");
      return Status;
    }
    bool Done = false;
    EFI_STATUS LineStatus = HostedShellRunLine(HostedUcs2ToUtf8(Line), &Done);
    if (!Done) {
      Status = LineStatus;
    }
    if (Done || Ended) {
      return Status;
    }
  }
}

// Warnings count as failures too: a warning with code 1 gives 101. The mask drops the error bit at
// the top of the status.
int HostedShellExitCode(EFI_STATUS Status) { return Status == EFI_SUCCESS ? 0 : 100 + static_cast<int>(Status & 0xFF); }
