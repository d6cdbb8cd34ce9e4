/*
 * Implements circular doubly linked lists whose head is itself a LIST_ENTRY. A head must go
 * through InitializeListHead first, which links it to itself; the other functions rely on the
 * links never being null, so the ends need no special cases. Nodes belong to the caller, and
 * nothing is allocated or freed here.
 */
#include <Library/BaseLib.h>

LIST_ENTRY *InitializeListHead(IN OUT LIST_ENTRY *ListHead) {
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}

LIST_ENTRY *InsertHeadList(IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry) {
  // The old first node must be read before the head's link is overwritten. On an empty list it is
  // the head, so the same steps also set the head's BackLink.
  Entry->ForwardLink = ListHead->ForwardLink;
  Entry->BackLink = ListHead;
  Entry->ForwardLink->BackLink = Entry;
  ListHead->ForwardLink = Entry;
  return ListHead;
}

LIST_ENTRY *InsertTailList(IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead;
  Entry->BackLink = ListHead->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  ListHead->BackLink = Entry;
  return ListHead;
}

LIST_ENTRY *GetFirstNode(IN CONST LIST_ENTRY *List) { return List->ForwardLink; }

LIST_ENTRY *GetNextNode(IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node) { return Node->ForwardLink; }

LIST_ENTRY *GetPreviousNode(IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node) { return Node->BackLink; }

BOOLEAN IsListEmpty(IN CONST LIST_ENTRY *ListHead) { return ListHead->ForwardLink == ListHead ? TRUE : FALSE; }

BOOLEAN IsNull(IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node) { return List == Node ? TRUE : FALSE; }

BOOLEAN IsNodeAtEnd(IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node) {
  // In an empty list the head's BackLink is the head itself, so the IsNull test keeps the head
  // from counting as the last node.
  return (!IsNull(List, Node) && List->BackLink == Node) ? TRUE : FALSE;
}

LIST_ENTRY *SwapListEntries(IN OUT LIST_ENTRY *FirstEntry, IN OUT LIST_ENTRY *SecondEntry) {
  if (FirstEntry == SecondEntry) {
    return SecondEntry;
  }
  LIST_ENTRY *FirstPrevious = FirstEntry->BackLink;
  LIST_ENTRY *SecondPrevious = SecondEntry->BackLink;
  // Neighbours need one move; otherwise each entry goes after the other's old predecessor, which stays put.
  if (FirstPrevious == SecondEntry) {
    // Order P, Second, First becomes P, First, Second; inserting "at the head" of P simply means
    // right after P.
    RemoveEntryList(FirstEntry);
    InsertHeadList(SecondPrevious, FirstEntry);
  } else if (SecondPrevious == FirstEntry) {
    RemoveEntryList(SecondEntry);
    InsertHeadList(FirstPrevious, SecondEntry);
  } else {
    RemoveEntryList(FirstEntry);
    RemoveEntryList(SecondEntry);
    InsertHeadList(SecondPrevious, FirstEntry);
    InsertHeadList(FirstPrevious, SecondEntry);
  }
  return SecondEntry;
}

// Returns the following node, or the head after the last one, so a loop can remove and go on.
// Entry's own links are left unchanged.
LIST_ENTRY *RemoveEntryList(IN CONST LIST_ENTRY *Entry) {
  LIST_ENTRY *Next = Entry->ForwardLink;
  Next->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  return Next;
}

UINTN ListLength(IN CONST LIST_ENTRY *ListHead) {
  UINTN Count = 0;
  for (const LIST_ENTRY *Entry = ListHead->ForwardLink; Entry != ListHead; Entry = Entry->ForwardLink) {
    Count++;
  }
  return Count;
}
