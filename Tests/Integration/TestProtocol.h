// The protocols the integration test images and the tests that drive them share.
#pragma once
#include <Uefi.h>

// On the controllers the test driver manages; the test installs it.
#define TEST_CONTROLLER_PROTOCOL_GUID                                                                                  \
  {                                                                                                                    \
    0x5b0e7d21, 0x8a3c, 0x4f19, { 0x9e, 0x42, 0x17, 0xc6, 0x0b, 0x7d, 0x2a, 0x01 }                                     \
  }
inline EFI_GUID gTestControllerProtocolGuid = TEST_CONTROLLER_PROTOCOL_GUID;
typedef struct {
  UINT32 ControllerId;
} TEST_CONTROLLER_PROTOCOL;

// On each child handle the test driver creates for a controller.
#define TEST_CHILD_PROTOCOL_GUID                                                                                       \
  {                                                                                                                    \
    0x5b0e7d21, 0x8a3c, 0x4f19, { 0x9e, 0x42, 0x17, 0xc6, 0x0b, 0x7d, 0x2a, 0x02 }                                     \
  }
inline EFI_GUID gTestChildProtocolGuid = TEST_CHILD_PROTOCOL_GUID;
typedef struct {
  UINT32 ControllerId; // copied from the controller's protocol
  EFI_HANDLE Controller;
} TEST_CHILD_PROTOCOL;

// Published by the leaky driver: what it leaves behind when it is unloaded.
#define TEST_LEAKY_PROTOCOL_GUID                                                                                       \
  {                                                                                                                    \
    0x5b0e7d21, 0x8a3c, 0x4f19, { 0x9e, 0x42, 0x17, 0xc6, 0x0b, 0x7d, 0x2a, 0x03 }                                     \
  }
inline EFI_GUID gTestLeakyProtocolGuid = TEST_LEAKY_PROTOCOL_GUID;
typedef struct {
  VOID *Buffer;
  EFI_EVENT Event;
} TEST_LEAKY_PROTOCOL;
