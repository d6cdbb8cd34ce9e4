// The driver model: ConnectController and DisconnectController over the driver bindings in the handle
// database.
//
// Drivers are found as EFI_DRIVER_BINDING_PROTOCOL interfaces on any handle. The agent of a driver's opens is
// the handle its binding is installed on (its DriverBindingHandle); an agent that carries no binding is also
// matched to the binding whose ImageHandle it is. Who manages a controller and which children a driver made
// are read from the opens: BY_DRIVER opens on the controller name the drivers, BY_CHILD_CONTROLLER opens on it
// name the children.
//
// Every call into a driver can change the database, so nothing found before a call is trusted after it
// without being looked up again; drivers run at the caller's TPL.
#include "CoreInternal.h"

#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Uefi/Protocol/DriverBinding.h>

namespace {

// Deeper than any real device tree; only a cycle of child opens gets there.
constexpr UINTN CORE_MAX_CONTROLLER_DEPTH = 64;

struct DRIVER_CANDIDATE {
  EFI_HANDLE BindingHandle;
  EFI_DRIVER_BINDING_PROTOCOL *Binding;
  BOOLEAN Used; // placed in the order (while ordering), tried (while connecting)
};

// Every driver binding in the database, in installation order. *List from CoreAllocateInternal.
EFI_STATUS SnapshotBindings(DRIVER_CANDIDATE **List, UINTN *Count) {
  *List = nullptr;
  *Count = 0;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      CoreLocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &HandleCount, &Handles);
  if (Status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DRIVER_CANDIDATE *Candidates =
      static_cast<DRIVER_CANDIDATE *>(CoreAllocateInternal(HandleCount * sizeof(DRIVER_CANDIDATE)));
  if (Candidates == nullptr) {
    FreePool(Handles);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Used = 0;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(CoreGetProtocolInterface(Handles[Index], &gEfiDriverBindingProtocolGuid, &Interface)) &&
        Interface != nullptr) {
      Candidates[Used].BindingHandle = Handles[Index];
      Candidates[Used].Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface);
      Used++;
    }
  }
  FreePool(Handles);
  if (Used == 0) {
    CoreFreeInternal(Candidates);
    return EFI_SUCCESS;
  }
  *List = Candidates;
  *Count = Used;
  return EFI_SUCCESS;
}

// The binding is still installed where it was when the snapshot was taken (a driver's Start or Stop may have
// unloaded another driver meanwhile).
BOOLEAN StillInstalled(CONST DRIVER_CANDIDATE &Candidate) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(CoreGetProtocolInterface(Candidate.BindingHandle, &gEfiDriverBindingProtocolGuid, &Interface)) &&
         Interface == Candidate.Binding;
}

// The binding of the driver that opens as Agent, or NULL when Agent is no driver.
EFI_DRIVER_BINDING_PROTOCOL *BindingOfAgent(EFI_HANDLE Agent) {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(CoreGetProtocolInterface(Agent, &gEfiDriverBindingProtocolGuid, &Interface)) &&
      Interface != nullptr) {
    return static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface);
  }
  DRIVER_CANDIDATE *Candidates;
  UINTN Count;
  if (EFI_ERROR(SnapshotBindings(&Candidates, &Count))) {
    return nullptr;
  }
  EFI_DRIVER_BINDING_PROTOCOL *Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; Index++) {
    if (Candidates[Index].Binding->ImageHandle == Agent || Candidates[Index].Binding->DriverBindingHandle == Agent) {
      Found = Candidates[Index].Binding;
    }
  }
  CoreFreeInternal(Candidates);
  return Found;
}

BOOLEAN MatchesDriverHandle(CONST DRIVER_CANDIDATE &Candidate, EFI_HANDLE DriverHandle) {
  return Candidate.BindingHandle == DriverHandle || Candidate.Binding->ImageHandle == DriverHandle ||
         Candidate.Binding->DriverBindingHandle == DriverHandle;
}

// A driver already holds the controller BY_DRIVER.
BOOLEAN IsManaged(EFI_HANDLE ControllerHandle) {
  EFI_HANDLE *Agents;
  UINTN Count;
  if (EFI_ERROR(CoreCollectOpenHandles(ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER, nullptr, TRUE, &Agents,
                                       &Count))) {
    return FALSE;
  }
  BOOLEAN Managed = FALSE;
  for (UINTN Index = 0; Index < Count && !Managed; Index++) {
    Managed = BindingOfAgent(Agents[Index]) != nullptr;
  }
  if (Agents != nullptr) {
    CoreFreeInternal(Agents);
  }
  return Managed;
}

// Connects the drivers to one controller, in the order: the caller's list, then every other binding by
// Version, highest first (installation order among equals). After each driver whose Supported accepts, the
// search starts over from the top of the order, so that a driver that only fits once another has started is
// still found; each driver is tried to the end at most once.
EFI_STATUS ConnectSingleController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  DRIVER_CANDIDATE *Candidates;
  UINTN Count;
  EFI_STATUS Status = SnapshotBindings(&Candidates, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  UINTN *Order = static_cast<UINTN *>(CoreAllocateInternal(Count * sizeof(UINTN)));
  if (Order == nullptr) {
    CoreFreeInternal(Candidates);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Ordered = 0;
  if (DriverImageHandle != nullptr) {
    for (EFI_HANDLE *Driver = DriverImageHandle; *Driver != nullptr; Driver++) {
      for (UINTN Index = 0; Index < Count; Index++) {
        if (!Candidates[Index].Used && MatchesDriverHandle(Candidates[Index], *Driver)) {
          Candidates[Index].Used = TRUE;
          Order[Ordered++] = Index;
        }
      }
    }
  }
  UINTN FirstByVersion = Ordered;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Candidates[Index].Used) {
      continue;
    }
    // Insertion keeps installation order among bindings of the same Version.
    UINTN Slot = Ordered;
    while (Slot > FirstByVersion && Candidates[Order[Slot - 1]].Binding->Version < Candidates[Index].Binding->Version) {
      Order[Slot] = Order[Slot - 1];
      Slot--;
    }
    Order[Slot] = Index;
    Ordered++;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    Candidates[Index].Used = FALSE;
  }

  BOOLEAN OneStarted = FALSE;
  BOOLEAN DriverFound;
  do {
    DriverFound = FALSE;
    for (UINTN Rank = 0; Rank < Ordered && !DriverFound; Rank++) {
      DRIVER_CANDIDATE &Candidate = Candidates[Order[Rank]];
      if (Candidate.Used) {
        continue;
      }
      if (!StillInstalled(Candidate) || !CoreIsValidHandle(ControllerHandle)) {
        Candidate.Used = TRUE;
        continue;
      }
      EFI_DRIVER_BINDING_PROTOCOL *Binding = Candidate.Binding;
      if (!EFI_ERROR(Binding->Supported(Binding, ControllerHandle, RemainingDevicePath))) {
        Candidate.Used = TRUE;
        DriverFound = TRUE;
        if (StillInstalled(Candidate) &&
            !EFI_ERROR(Binding->Start(Binding, ControllerHandle, RemainingDevicePath))) {
          OneStarted = TRUE;
        }
      }
    }
  } while (DriverFound);
  CoreFreeInternal(Order);
  CoreFreeInternal(Candidates);

  if (OneStarted) {
    return EFI_SUCCESS;
  }
  // An end node asks for the controller alone, without children: nothing to start is then no failure.
  if (RemainingDevicePath != nullptr && IsDevicePathEnd(RemainingDevicePath)) {
    return EFI_SUCCESS;
  }
  return IsManaged(ControllerHandle) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive, UINTN Depth) {
  if (!CoreIsValidHandle(ControllerHandle)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = ConnectSingleController(ControllerHandle, DriverImageHandle, RemainingDevicePath);
  if (!Recursive || Depth >= CORE_MAX_CONTROLLER_DEPTH) {
    return Status;
  }
  // Children of a controller that was already connected get their turn as well.
  EFI_HANDLE *Children;
  UINTN ChildCount;
  if (EFI_ERROR(CoreCollectOpenHandles(ControllerHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, nullptr, FALSE,
                                       &Children, &ChildCount))) {
    return Status;
  }
  for (UINTN Index = 0; Index < ChildCount; Index++) {
    ConnectController(Children[Index], nullptr, nullptr, TRUE, Depth + 1);
  }
  if (Children != nullptr) {
    CoreFreeInternal(Children);
  }
  return Status;
}

EFI_STATUS DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle,
                                UINTN Depth);

// Whether Agent still holds the controller BY_DRIVER. Stops run drivers' code, which can make other drivers let
// go (an uninstall disconnects its users), so a list of managers taken earlier may be out of date.
BOOLEAN AgentManages(EFI_HANDLE ControllerHandle, EFI_HANDLE Agent) {
  EFI_HANDLE *Agents;
  UINTN Count;
  if (!CoreIsValidHandle(ControllerHandle) ||
      EFI_ERROR(CoreCollectOpenHandles(ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER, Agent, TRUE, &Agents, &Count))) {
    return FALSE;
  }
  if (Agents != nullptr) {
    CoreFreeInternal(Agents);
  }
  return Count > 0;
}

// One driver lets go of the controller: its children (all, or ChildHandle alone) are disconnected from their
// own drivers first, then handed to its Stop; it keeps the controller while it still has children.
EFI_STATUS DisconnectDriver(EFI_HANDLE ControllerHandle, EFI_HANDLE Agent, EFI_DRIVER_BINDING_PROTOCOL *Binding,
                            EFI_HANDLE ChildHandle, UINTN Depth) {
  EFI_HANDLE *Children;
  UINTN ChildCount;
  EFI_STATUS Status = CoreCollectOpenHandles(ControllerHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, Agent, FALSE,
                                             &Children, &ChildCount);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (ChildHandle != nullptr) {
    BOOLEAN IsChild = FALSE;
    for (UINTN Index = 0; Index < ChildCount && !IsChild; Index++) {
      IsChild = Children[Index] == ChildHandle;
    }
    if (!IsChild) {
      // Not this driver's child: nothing of it to stop here.
      if (Children != nullptr) {
        CoreFreeInternal(Children);
      }
      return EFI_SUCCESS;
    }
    Children[0] = ChildHandle;
    ChildCount = 1;
  }

  // Children whose own drivers refuse to let go stay out of Stop, and so does the controller.
  EFI_STATUS ChildStatus = EFI_SUCCESS;
  UINTN StopCount = 0;
  for (UINTN Index = 0; Index < ChildCount; Index++) {
    // Stopping one child may take a sibling with it: a child that is gone is no failure, and nothing to stop.
    if (!CoreIsValidHandle(Children[Index])) {
      continue;
    }
    EFI_STATUS Result = DisconnectController(Children[Index], nullptr, nullptr, Depth + 1);
    if (EFI_ERROR(Result)) {
      if (!EFI_ERROR(ChildStatus)) {
        ChildStatus = Result;
      }
    } else {
      Children[StopCount++] = Children[Index];
    }
  }
  UINTN Kept = 0;
  for (UINTN Index = 0; Index < StopCount; Index++) {
    if (CoreIsValidHandle(Children[Index])) {
      Children[Kept++] = Children[Index];
    }
  }
  StopCount = Kept;
  Status = EFI_SUCCESS;
  if (StopCount > 0) {
    Status = Binding->Stop(Binding, ControllerHandle, StopCount, Children);
  }
  if (Children != nullptr) {
    CoreFreeInternal(Children);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (EFI_ERROR(ChildStatus)) {
    return ChildStatus;
  }
  if (ChildHandle != nullptr) {
    // After one child the driver keeps the controller unless that was its last child.
    EFI_HANDLE *Left;
    UINTN LeftCount;
    if (EFI_ERROR(CoreCollectOpenHandles(ControllerHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, Agent, FALSE, &Left,
                                         &LeftCount))) {
      return EFI_SUCCESS;
    }
    if (Left != nullptr) {
      CoreFreeInternal(Left);
    }
    if (LeftCount > 0) {
      return EFI_SUCCESS;
    }
  }
  if (!AgentManages(ControllerHandle, Agent)) {
    return EFI_SUCCESS; // it let go while its children were stopped
  }
  return Binding->Stop(Binding, ControllerHandle, 0, nullptr);
}

EFI_STATUS DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle,
                                UINTN Depth) {
  if (!CoreIsValidHandle(ControllerHandle) || (DriverImageHandle != nullptr && !CoreIsValidHandle(DriverImageHandle)) ||
      (ChildHandle != nullptr && !CoreIsValidHandle(ChildHandle))) {
    return EFI_INVALID_PARAMETER;
  }
  if (Depth >= CORE_MAX_CONTROLLER_DEPTH) {
    return EFI_DEVICE_ERROR;
  }
  EFI_HANDLE *Agents;
  UINTN AgentCount;
  EFI_STATUS Status =
      CoreCollectOpenHandles(ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER, nullptr, TRUE, &Agents, &AgentCount);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < AgentCount; Index++) {
    EFI_HANDLE Agent = Agents[Index];
    // An earlier Stop may have destroyed the controller, or made this driver let go of it.
    if (!CoreIsValidHandle(ControllerHandle)) {
      break;
    }
    if (!AgentManages(ControllerHandle, Agent)) {
      continue;
    }
    EFI_DRIVER_BINDING_PROTOCOL *Binding = BindingOfAgent(Agent);
    if (Binding == nullptr) {
      continue; // an application holding the controller is no driver to stop
    }
    // The driver may be named by the handle it opens with or by its image.
    if (DriverImageHandle != nullptr && Agent != DriverImageHandle && Binding->ImageHandle != DriverImageHandle) {
      continue;
    }
    EFI_STATUS Result = DisconnectDriver(ControllerHandle, Agent, Binding, ChildHandle, Depth);
    if (EFI_ERROR(Result) && !EFI_ERROR(Status)) {
      Status = Result;
    }
  }
  if (Agents != nullptr) {
    CoreFreeInternal(Agents);
  }
  return Status;
}

} // namespace

EFI_STATUS EFIAPI CoreConnectController(IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE *DriverImageHandle OPTIONAL,
                                        IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL,
                                        IN BOOLEAN Recursive) {
  CORE_REFUSE_AFTER_EXIT();
  if (!CoreIsValidHandle(ControllerHandle) ||
      (RemainingDevicePath != nullptr && !IsDevicePathValid(RemainingDevicePath, 0))) {
    return EFI_INVALID_PARAMETER;
  }
  return ConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive, 0);
}

EFI_STATUS EFIAPI CoreDisconnectController(IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE DriverImageHandle OPTIONAL,
                                           IN EFI_HANDLE ChildHandle OPTIONAL) {
  CORE_REFUSE_AFTER_EXIT();
  return DisconnectController(ControllerHandle, DriverImageHandle, ChildHandle, 0);
}
