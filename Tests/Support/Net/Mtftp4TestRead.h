// A read as an MTFTP4 client makes it, for tests: the token with its file name, options, buffer and callbacks,
// everything it points at kept alive beside it, and a record of what the callbacks saw.
#pragma once
#include <Core.h>
#include <Uefi/Protocol/Mtftp4.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace NetTest {

// Options with storage of their own (the list points into the strings).
struct MTFTP4_OPTIONS {
  MTFTP4_OPTIONS() = default;
  explicit MTFTP4_OPTIONS(const std::vector<std::pair<std::string, std::string>> &Pairs) { Set(Pairs); }
  MTFTP4_OPTIONS(const MTFTP4_OPTIONS &) = delete;
  MTFTP4_OPTIONS &operator=(const MTFTP4_OPTIONS &) = delete;
  void Set(const std::vector<std::pair<std::string, std::string>> &Pairs) {
    Text = Pairs;
    List.clear();
    for (auto &[Name, Value] : Text) {
      List.push_back({reinterpret_cast<UINT8 *>(Name.data()), reinterpret_cast<UINT8 *>(Value.data())});
    }
  }
  UINT32 Count() const { return static_cast<UINT32>(List.size()); }
  EFI_MTFTP4_OPTION *Data() { return List.empty() ? nullptr : List.data(); }
  std::vector<std::pair<std::string, std::string>> Text;
  std::vector<EFI_MTFTP4_OPTION> List;
};

struct MTFTP4_READ {
  MTFTP4_READ() = default;
  MTFTP4_READ(const MTFTP4_READ &) = delete;
  MTFTP4_READ &operator=(const MTFTP4_READ &) = delete;
  ~MTFTP4_READ() {
    if (Token.Event != nullptr && CoreSystemTable() != nullptr) {
      CoreSystemTable()->BootServices->CloseEvent(Token.Event);
    }
  }

  // Fills the token; Event: a notify event counts completions in Signals (else the read blocks); Check and
  // Timeouts: the callbacks record into Checked and TimeoutCalls.
  void Prepare(const std::vector<std::pair<std::string, std::string>> &Asked, size_t BufferSize, bool Event, bool Check,
               bool Timeouts = false) {
    Options.Set(Asked);
    Buffer.assign(BufferSize, 0xEE);
    Token = {};
    if (Event) {
      CoreSystemTable()->BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, this, &Token.Event);
    }
    Token.Filename = reinterpret_cast<UINT8 *>(File.data());
    Token.OptionCount = Options.Count();
    Token.OptionList = Options.Data();
    Token.BufferSize = Buffer.size();
    Token.Buffer = Buffer.empty() ? nullptr : Buffer.data();
    Token.Context = this;
    Token.CheckPacket = Check ? RecordPacket : nullptr;
    Token.TimeoutCallback = Timeouts ? RecordTimeout : nullptr;
  }

  // The bytes the token says it got.
  std::vector<UINT8> Got() const {
    size_t Size = std::min<size_t>(Buffer.size(), static_cast<size_t>(Token.BufferSize));
    return std::vector<UINT8>(Buffer.begin(), Buffer.begin() + static_cast<long>(Size));
  }

  EFI_MTFTP4_TOKEN Token = {};
  std::string File = "boot.img";
  std::vector<UINT8> Buffer;
  MTFTP4_OPTIONS Options;
  UINTN Signals = 0;
  UINTN TimeoutCalls = 0;
  std::vector<std::vector<UINT8>> Checked;
  // What CheckPacket answers for a packet (EFI_SUCCESS when unset).
  std::function<EFI_STATUS(EFI_MTFTP4_PROTOCOL *, const std::vector<UINT8> &)> OnCheck;

private:
  static VOID EFIAPI CountSignal(IN EFI_EVENT, IN VOID *Context) { static_cast<MTFTP4_READ *>(Context)->Signals++; }
  static EFI_STATUS EFIAPI RecordPacket(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token, IN UINT16 PacketLen,
                                        IN EFI_MTFTP4_PACKET *Packet) {
    auto *Read = static_cast<MTFTP4_READ *>(Token->Context);
    const auto *Bytes = reinterpret_cast<const UINT8 *>(Packet);
    Read->Checked.emplace_back(Bytes, Bytes + PacketLen);
    return Read->OnCheck ? Read->OnCheck(This, Read->Checked.back()) : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI RecordTimeout(IN EFI_MTFTP4_PROTOCOL *, IN EFI_MTFTP4_TOKEN *Token) {
    static_cast<MTFTP4_READ *>(Token->Context)->TimeoutCalls++;
    return EFI_SUCCESS;
  }
};

} // namespace NetTest
