// A service record on the real core with hand-made interfaces and children, for the delivery and the IPsec
// hook: datagrams are built on the wire and go through the input checks first, so packets, recorded headers
// and fragment info look exactly as the input path hands them on. Receive tokens carry events whose notify
// records every completion; TearDown recycles what was delivered and fails the test if pool is left.
#pragma once
#include "Ip4AddressRules.h"
#include "Ip4Driver.h"
#include "Ip4Impl.h"
#include "Ip4Input.h"
#include "Ip4LinkFixture.h"
#include "Ip4ServiceRecords.h"

#include <HostedBoard.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <NetFrames.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

class Ip4RxFixture : public Ip4CoreFixture {
protected:
  static constexpr NetTest::IPV4 kStation = NetTest::Ip(192, 168, 1, 10);
  static constexpr NetTest::IPV4 kPeer = NetTest::Ip(192, 168, 1, 20);
  static constexpr NetTest::IPV4 kMask24 = NetTest::Ip(255, 255, 255, 0);
  static constexpr UINT32 kMaxPacket = 1480;

  struct TOKEN {
    EFI_IP4_COMPLETION_TOKEN Token{};
    IP4_CHILD_INSTANCE *Child = nullptr;
  };

  void SetUp() override {
    Ip4CoreFixture::SetUp();
    Completed().clear();

    Ip4InitServiceRecord(Service);
    Ip4ReassemblyTableInit(&Service.ReassemblyTable);
    Service.ControllerHandle = reinterpret_cast<EFI_HANDLE>(&Service);
    Service.MaxPacketSize = kMaxPacket;
    Service.BaseMaxPacketSize = kMaxPacket;
    Service.DefaultInterface = AddInterface(kStation, kMask24);
    PoolAtStart = HostedPoolOutstanding();
  }

  void TearDown() override {
    ReleaseAll();
    EXPECT_EQ(HostedPoolOutstanding(), PoolAtStart) << "pool leaked";
    Ip4CoreFixture::TearDown();
  }

  // Gives back what the children, their users and the reassembly still hold.
  void ReleaseAll() {
    for (auto &Child : Children) {
      CleanChild(Child.get());
    }
    Children.clear();
    for (TOKEN *Token : Tokens) {
      gBS->CloseEvent(Token->Token.Event);
      delete Token;
    }
    Tokens.clear();
    Ip4ReassemblyTableFlush(&Service.ReassemblyTable);
  }

  // Address 0 gives an interface that takes every datagram.
  IP4_LINK_INTERFACE *AddInterface(NetTest::IPV4 Address, NetTest::IPV4 Mask, bool Configured = true) {
    Interfaces.push_back(std::make_unique<IP4_LINK_INTERFACE>());
    IP4_LINK_INTERFACE *If = Interfaces.back().get();
    Ip4InitInterfaceRecord(Service, *If, Address, Mask, Configured);
    return If;
  }

  // A configured child on If taking UDP, broadcasts off, no timeout.
  IP4_CHILD_INSTANCE *AddChild(IP4_LINK_INTERFACE *If, UINT8 Protocol = NetTest::IP_PROTOCOL_UDP) {
    Children.push_back(std::make_unique<IP4_CHILD_INSTANCE>());
    IP4_CHILD_INSTANCE *Child = Children.back().get();
    Child->Signature = IP4_PROTOCOL_SIGNATURE;
    Child->State = Ip4InstanceConfigured;
    Child->Service = &Service;
    InsertTailList(&Service.Children, &Child->ListLink);
    NetItemMapInit(&Child->RxTokens);
    NetItemMapInit(&Child->TxTokens);
    InitializeListHead(&Child->Received);
    InitializeListHead(&Child->Delivered);
    EfiInitializeLock(&Child->RecycleLock, TPL_NOTIFY);
    Child->Interface = If;
    InsertTailList(&If->IpInstances, &Child->AddressLink);
    Child->ConfigData.DefaultProtocol = Protocol;
    Child->ConfigData.TimeToLive = 64;
    return Child;
  }

  // What Receive does with a new token: queue it, then run the delivery step.
  EFI_STATUS Post(IP4_CHILD_INSTANCE *Child, TOKEN **Posted = nullptr) {
    TOKEN *Token = Pend(Child);
    if (Posted != nullptr) {
      *Posted = Token;
    }
    return Ip4InstanceDeliver(Child);
  }

  // A token queued on the child without the delivery step.
  TOKEN *Pend(IP4_CHILD_INSTANCE *Child) {
    auto *Token = new TOKEN;
    Token->Child = Child;
    Token->Token.Status = EFI_NOT_READY;
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordCompletion, Token, &Token->Token.Event),
              EFI_SUCCESS);
    Tokens.push_back(Token);
    EXPECT_EQ(NetItemMapAppend(&Child->RxTokens, &Token->Token, nullptr), EFI_SUCCESS);
    return Token;
  }

  // The datagram as the input checks leave it (whole, header recorded host order); NULL if they refused it.
  NET_BUFFER *Received(const NetTest::BYTES &Wire, UINT32 LinkFlags = 0) {
    NET_BUFFER *Packet = NetBufferAllocate(static_cast<UINT32>(Wire.size()));
    EXPECT_NE(Packet, nullptr);
    if (Packet == nullptr) {
      return nullptr;
    }
    CopyMem(NetBufferAllocateSpace(Packet, static_cast<UINT32>(Wire.size()), FALSE), Wire.data(), Wire.size());
    auto *Head = reinterpret_cast<EFI_IP4_HEADER *>(NetBufferByteAt(Packet, 0, nullptr));
    const UINT32 OptionLen = Head->HeaderLength * 4u - 20;
    UINT8 *Option = OptionLen != 0 ? reinterpret_cast<UINT8 *>(Head) + 20 : nullptr;
    EFI_STATUS Status = Ip4InputCheck(&Service, &Packet, Head, Option, OptionLen, LinkFlags);
    EXPECT_EQ(Status, EFI_SUCCESS);
    if (EFI_ERROR(Status)) {
      if (Packet != nullptr) {
        NetBufferRelease(Packet);
      }
      return nullptr;
    }
    return Packet;
  }

  // Offers a checked datagram to every interface, as the input path does.
  EFI_STATUS Offer(NET_BUFFER *Packet) {
    EFI_IP4_HEADER *Head = Packet->Ip.Ip4;
    const UINT32 OptionLen = Head->HeaderLength * 4u - 20;
    UINT8 *Option = OptionLen != 0 ? reinterpret_cast<UINT8 *>(Head) + 20 : nullptr;
    return Ip4DeliverToInterfaces(&Service, Head, Packet, Option, OptionLen);
  }

  static NetTest::BYTES Udp(NetTest::IPV4 Destination, const NetTest::BYTES &Payload,
                            const NetTest::BYTES &Options = {}, NetTest::IPV4 Source = kPeer) {
    NetTest::IPV4_HEADER_SPEC Spec;
    Spec.Source = Source;
    Spec.Destination = Destination;
    Spec.Identification = 0x4242;
    Spec.Options = Options;
    return NetTest::Ipv4Packet(Spec, Payload);
  }

  static NetTest::BYTES Pattern(size_t Length, UINT8 Seed) {
    NetTest::BYTES Out(Length);
    for (size_t Index = 0; Index < Length; Index++) {
      Out[Index] = static_cast<UINT8>(Seed + Index * 13);
    }
    return Out;
  }

  static NetTest::BYTES DataOf(const EFI_IP4_RECEIVE_DATA *RxData) {
    NetTest::BYTES Out;
    for (UINT32 Index = 0; Index < RxData->FragmentCount; Index++) {
      auto *Bytes = static_cast<UINT8 *>(RxData->FragmentTable[Index].FragmentBuffer);
      Out.insert(Out.end(), Bytes, Bytes + RxData->FragmentTable[Index].FragmentLength);
    }
    return Out;
  }

  // Tokens in the order their events fired.
  static std::vector<TOKEN *> &Completed() {
    static std::vector<TOKEN *> List;
    return List;
  }

  static void Recycle(TOKEN *Token) {
    ASSERT_NE(Token->Token.Packet.RxData, nullptr);
    gBS->SignalEvent(Token->Token.Packet.RxData->RecycleSignal);
  }

  IP4_SERVICE_CONTEXT Service{};
  std::deque<std::unique_ptr<IP4_LINK_INTERFACE>> Interfaces;
  std::deque<std::unique_ptr<IP4_CHILD_INSTANCE>> Children;
  std::vector<TOKEN *> Tokens;
  UINTN PoolAtStart = 0;

private:
  static VOID EFIAPI RecordCompletion(IN EFI_EVENT, IN VOID *Context) {
    Completed().push_back(static_cast<TOKEN *>(Context));
  }

  void CleanChild(IP4_CHILD_INSTANCE *Child) {
    // What the user still holds goes back through its recycle event, as a user would return it.
    while (!IsListEmpty(&Child->Delivered)) {
      IP4_RX_WRAP *Wrap = NET_LIST_HEAD(&Child->Delivered, IP4_RX_WRAP, ListLink);
      gBS->SignalEvent(Wrap->RxData.RecycleSignal);
    }
    while (!IsListEmpty(&Child->Received)) {
      NetBufferRelease(NET_LIST_USER_STRUCT(NetListTakeFirst(&Child->Received), NET_BUFFER, ListLink));
    }
    NetItemMapClean(&Child->RxTokens);
    NetItemMapClean(&Child->TxTokens);
    RemoveEntryList(&Child->AddressLink);
    RemoveEntryList(&Child->ListLink);
  }
};
