// Memory routines. Overlapping copies are allowed; lengths are in bytes unless the name says otherwise.
#pragma once
#include <Uefi/Base.h>

VOID *CopyMem(OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
VOID *SetMem(OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value);
VOID *SetMem16(OUT VOID *Buffer, IN UINTN Length, IN UINT16 Value);
VOID *SetMem32(OUT VOID *Buffer, IN UINTN Length, IN UINT32 Value);
VOID *SetMem64(OUT VOID *Buffer, IN UINTN Length, IN UINT64 Value);
VOID *ZeroMem(OUT VOID *Buffer, IN UINTN Length);
// Difference of the first mismatching bytes (as unsigned), 0 when equal.
INTN CompareMem(IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
VOID *ScanMem8(IN CONST VOID *Buffer, IN UINTN Length, IN UINT8 Value);
VOID *ScanMem16(IN CONST VOID *Buffer, IN UINTN Length, IN UINT16 Value);
VOID *ScanMem32(IN CONST VOID *Buffer, IN UINTN Length, IN UINT32 Value);
BOOLEAN IsZeroBuffer(IN CONST VOID *Buffer, IN UINTN Length);

BOOLEAN CompareGuid(IN CONST GUID *Guid1, IN CONST GUID *Guid2);
GUID *CopyGuid(OUT GUID *DestinationGuid, IN CONST GUID *SourceGuid);
BOOLEAN IsZeroGuid(IN CONST GUID *Guid);
