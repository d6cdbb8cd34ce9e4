// The non-volatile variable store as the hosted board reads it from its file at start-up: the board's file read
// and the core's blob parser over arbitrary bytes. A blob is either refused whole (reported, and the store
// starts empty) or every variable in it is one SetVariable could have written: each can be read back, written
// again with its own attributes and data, and a store written out after a change and its undoing is the input
// itself (its reserved fields zero). A refused blob is replaced by an empty store on the next write.
//
// Input: one byte of switches (bit 0: the harness writes the body's length into the header, bit 1: and its CRC,
// so that the search gets past those checks), then the file's bytes.
#include "FuzzCore.h"

#include "CoreInternal.h"

#include <Library/BaseLib.h>
#include <Uefi/Guid/GlobalVariable.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kHeaderSize = 32, kRecordHeaderSize = 32;
std::string gFile;

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "fuzz: %s\n", What);
  std::abort();
}

void WriteFile(const uint8_t *Data, size_t Size) {
  std::ofstream Out(gFile, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Data), static_cast<std::streamsize>(Size));
  if (!Out) {
    Fail("the store file cannot be written");
  }
}

std::vector<UINT8> ReadFile() {
  std::ifstream In(gFile, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

UINT32 Le32(const UINT8 *Bytes) { return Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16) | (UINT32(Bytes[3]) << 24); }

// The blob as the store writes it: the reserved fields of the header and of every record zero (and the CRC
// over that body).
std::vector<UINT8> Normalised(const uint8_t *Data, size_t Size) {
  std::vector<UINT8> Blob(Data, Data + Size);
  std::memset(Blob.data() + 20, 0, 12);
  size_t Offset = kHeaderSize;
  for (UINT32 Index = 0; Index < Le32(Blob.data() + 16); Index++) {
    std::memset(Blob.data() + Offset + 28, 0, 4);
    Offset += kRecordHeaderSize + Le32(Blob.data() + Offset + 20) + Le32(Blob.data() + Offset + 24);
  }
  UINT32 Crc = CalculateCrc32(Blob.data() + kHeaderSize, Blob.size() - kHeaderSize);
  std::memcpy(Blob.data() + 12, &Crc, sizeof(Crc));
  return Blob;
}

struct VARIABLE {
  std::u16string Name;
  EFI_GUID Guid;
};

std::vector<VARIABLE> Enumerate(EFI_RUNTIME_SERVICES *Rt) {
  std::vector<VARIABLE> Found;
  std::vector<CHAR16> Name(2, 0);
  EFI_GUID Guid = {};
  for (;;) {
    UINTN Size = Name.size() * sizeof(CHAR16);
    EFI_STATUS Status = Rt->GetNextVariableName(&Size, Name.data(), &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      Name.resize(Size / sizeof(CHAR16) + 1, 0);
      continue;
    }
    if (Status == EFI_NOT_FOUND) {
      return Found;
    }
    if (EFI_ERROR(Status) || Found.size() > 8192) {
      Fail("the variables cannot be listed");
    }
    Found.push_back({std::u16string(Name.data()), Guid});
  }
}

// Loads the store from the file, as the core does when it comes up.
bool Load() {
  HostedClearLog();
  CoreVariableShutdown();
  CoreVariableInit();
  for (const std::string &Line : HostedLogLines()) {
    if (Line.find("variable store damaged") != std::string::npos) {
      return false;
    }
  }
  return true;
}

EFI_GUID gProbeGuid = {0x5b1f2c3d, 0x4e5f, 0x4a6b, {0x8c, 0x9d, 0xae, 0xbf, 0xc0, 0xd1, 0xe2, 0xf3}};

void Run(const uint8_t *Input, size_t InputSize) {
  EFI_RUNTIME_SERVICES *Rt = CoreSystemTable()->RuntimeServices;
  std::vector<UINT8> File(Input + 1, Input + InputSize);
  if ((Input[0] & 0x01) != 0 && File.size() >= kHeaderSize) {
    UINT32 Length = static_cast<UINT32>(File.size() - kHeaderSize);
    std::memcpy(File.data() + 8, &Length, sizeof(Length));
  }
  if ((Input[0] & 0x02) != 0 && File.size() >= kHeaderSize) {
    UINT32 Crc = CalculateCrc32(File.data() + kHeaderSize, File.size() - kHeaderSize);
    std::memcpy(File.data() + 12, &Crc, sizeof(Crc));
  }
  const UINT8 *Data = File.data();
  const size_t Size = File.size();
  WriteFile(Data, Size);
  bool Accepted = Load();
  std::vector<VARIABLE> Variables = Enumerate(Rt);
  if (!Accepted && !Variables.empty()) {
    Fail("a refused store left variables behind");
  }
  for (VARIABLE &Variable : Variables) {
    UINT32 Attributes = 0;
    UINTN DataSize = 0;
    CHAR16 *Name = const_cast<CHAR16 *>(Variable.Name.c_str());
    if (Rt->GetVariable(Name, &Variable.Guid, &Attributes, &DataSize, nullptr) != EFI_BUFFER_TOO_SMALL) {
      Fail("a listed variable cannot be sized");
    }
    std::vector<UINT8> Value(DataSize);
    if (Rt->GetVariable(Name, &Variable.Guid, &Attributes, &DataSize, Value.data()) != EFI_SUCCESS ||
        (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      Fail("a listed variable cannot be read, or is not non-volatile");
    }
    // Nothing in the store is something SetVariable would not have written.
    if (Rt->SetVariable(Name, &Variable.Guid, Attributes, DataSize, Value.data()) != EFI_SUCCESS) {
      Fail("a stored variable that could not have been written");
    }
  }
  UINT64 Maximum = 0, Remaining = 0, Largest = 0;
  if (Rt->QueryVariableInfo(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, &Maximum, &Remaining,
                            &Largest) != EFI_SUCCESS ||
      Remaining > Maximum) {
    Fail("the store reports more room than it has");
  }

  // A change and its undoing write the store out: the variables as they were.
  CHAR16 Probe[] = u"FuzzProbe";
  UINT8 One = 1;
  constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  EFI_STATUS Status = Rt->SetVariable(Probe, &gProbeGuid, kAttributes, sizeof(One), &One);
  if (Status != EFI_SUCCESS && Status != EFI_OUT_OF_RESOURCES) {
    Fail("a small variable cannot be written");
  }
  if (Status == EFI_SUCCESS && Rt->SetVariable(Probe, &gProbeGuid, 0, 0, nullptr) != EFI_SUCCESS) {
    Fail("a variable cannot be deleted");
  }
  if (Status == EFI_SUCCESS) {
    std::vector<UINT8> Written = ReadFile();
    if (Accepted && Written != Normalised(Data, Size)) {
      Fail("the store written out is not the one read");
    }
    if (!Accepted && (Written.size() != kHeaderSize || Le32(Written.data() + 16) != 0)) {
      Fail("a refused store was not replaced by an empty one");
    }
    if (!Load() || Enumerate(Rt).size() != Variables.size()) {
      Fail("the store written out does not read back");
    }
  }

  // The next input starts from no store at all.
  unlink(gFile.c_str());
  Load();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char Template[] = "/tmp/fuzz-variables-XXXXXX";
  int Fd = mkstemp(Template);
  if (Fd < 0) {
    Fail("no temporary file for the store");
  }
  close(Fd);
  unlink(Template);
  gFile = Template;
  HOSTED_OPTIONS Options;
  Options.RamSize = 64 * SIZE_1MB;
  Options.Clock = HostedClockManual;
  Options.CaptureConsole = true;
  Options.CaptureLog = true;
  Options.VariableFile = gFile;
  if (EFI_ERROR(HostedStart(Options))) {
    Fail("the hosted core did not come up");
  }
  std::atexit([] { unlink(gFile.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1 || Size > 256 * 1024) {
    return 0;
  }
  FuzzCore::RunBalanced(Run, Data, Size, "the variable store");
  return 0;
}
