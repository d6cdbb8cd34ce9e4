// The DPC protocol on the real core: the three promises the network stack builds on, order, reentrancy and
// the limits of QueueDpc.
#include "CoreFixture.h"
#include "CoreInternal.h"

#include <Uefi/Protocol/Dpc.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Looks the protocol up anew for every test, because each one runs on a freshly started core.
class DpcTest : public CoreFixture {
protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(CoreLocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc)), EFI_SUCCESS);
    // Procedure and QueueFromNotify are free functions called by the core and have no fixture at
    // hand, so they reach the protocol through this static copy.
    gDpc = Dpc;
  }

  EFI_DPC_PROTOCOL *Dpc = nullptr;

public:
  static inline EFI_DPC_PROTOCOL *gDpc;
};

using TRACE = std::vector<std::pair<std::string, EFI_TPL>>;

// A procedure's context: its name, where to record, and what it does when it runs.
struct CALL {
  std::string Name;
  // Shared by the calls of one test, so that it records their order relative to each other. It
  // must live until the last of them has run.
  TRACE *Trace;
  UINTN Runs = 0;
  std::vector<std::pair<EFI_TPL, CALL *>> ToQueue = {}; // queued from inside the call
  EFI_EVENT ToSignal = nullptr;
  bool Dispatch = false; // calls DispatchDpc itself
  EFI_STATUS NestedStatus = EFI_SUCCESS;
};

VOID EFIAPI Procedure(VOID *Context) {
  CALL *Call = static_cast<CALL *>(Context);
  Call->Runs++;
  // Recorded before anything else happens, so calls that run from a nested dispatch appear after
  // the one that started them.
  Call->Trace->emplace_back(Call->Name, CoreCurrentTpl());
  for (auto &[Tpl, Next] : Call->ToQueue) {
    EXPECT_EQ(DpcTest::gDpc->QueueDpc(DpcTest::gDpc, Tpl, Procedure, Next), EFI_SUCCESS);
  }
  if (Call->ToSignal != nullptr) {
    EXPECT_EQ(CoreSignalEvent(Call->ToSignal), EFI_SUCCESS);
  }
  if (Call->Dispatch) {
    Call->NestedStatus = DpcTest::gDpc->DispatchDpc(DpcTest::gDpc);
  }
}

// A notify function at TPL_NOTIFY that only queues a call for TPL_CALLBACK, as the network stack's do.
struct COMPLETION {
  CALL *Call;
  // Starts out true, so a notify function that was never called fails the test just as one whose
  // call ran too early does.
  bool RanInside = true;
};

VOID EFIAPI QueueFromNotify(EFI_EVENT Event, VOID *Context) {
  COMPLETION *Completion = static_cast<COMPLETION *>(Context);
  EXPECT_EQ(DpcTest::gDpc->QueueDpc(DpcTest::gDpc, TPL_CALLBACK, Procedure, Completion->Call), EFI_SUCCESS);
  // A nonzero count right after queueing would mean that QueueDpc ran the procedure itself instead
  // of deferring it.
  Completion->RanInside = Completion->Call->Runs != 0;
}

TEST_F(DpcTest, AQueuedCallRunsLaterOnceWithItsContextAtItsLevel) {
  TRACE Trace;
  CALL Done{"done", &Trace};
  COMPLETION Completion{&Done};
  EFI_EVENT Event;
  ASSERT_EQ(CoreCreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueFromNotify, &Completion, &Event), EFI_SUCCESS);
  EXPECT_EQ(CoreSignalEvent(Event), EFI_SUCCESS);
  EXPECT_FALSE(Completion.RanInside);
  EXPECT_EQ(Done.Runs, 0u) << "nothing dispatches on its own, not even the TPL dropping";

  EFI_TPL Old = CoreRaiseTpl(TPL_CALLBACK);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  // The first dispatch emptied the queue, so a second finds nothing; this is what shows that a
  // queued call runs only once.
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_FOUND);
  CoreRestoreTpl(Old);
  EXPECT_EQ(Trace, (TRACE{{"done", TPL_CALLBACK}}));
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_FOUND);
}

TEST_F(DpcTest, HighestLevelFirstFifoWithinALevel) {
  TRACE Trace;
  CALL A1{"a1", &Trace}, A2{"a2", &Trace}, A3{"a3", &Trace}, N1{"n1", &Trace}, N2{"n2", &Trace},
      N3{"n3", &Trace}, H1{"h1", &Trace};
  // Queued by a running call: n3 is above a1's level and runs next; a3 joins the back of its queue.
  A1.ToQueue = {{TPL_CALLBACK, &A3}, {TPL_NOTIFY, &N3}};
  // Queued as a1, n1, a2, h1, n2, mixed on purpose so that neither plain arrival order nor its
  // reverse gives the expected trace.
  for (auto [Tpl, Call] : std::vector<std::pair<EFI_TPL, CALL *>>{
           {TPL_CALLBACK, &A1}, {TPL_NOTIFY, &N1}, {TPL_CALLBACK, &A2}, {TPL_HIGH_LEVEL, &H1}, {TPL_NOTIFY, &N2}}) {
    ASSERT_EQ(Dpc->QueueDpc(Dpc, Tpl, Procedure, Call), EFI_SUCCESS);
  }
  // One dispatch runs all seven calls, including the two queued while it was running. n3 comes
  // between a1 and a2, so the dispatcher must choose again after each call and not work from a
  // list made at the start.
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(Trace, (TRACE{{"h1", TPL_HIGH_LEVEL},
                          {"n1", TPL_NOTIFY},
                          {"n2", TPL_NOTIFY},
                          {"a1", TPL_CALLBACK},
                          {"n3", TPL_NOTIFY},
                          {"a2", TPL_CALLBACK},
                          {"a3", TPL_CALLBACK}}));
  // The calls ran at levels up to TPL_HIGH_LEVEL, and the dispatcher has to bring the caller's
  // level back afterwards.
  EXPECT_EQ(CoreCurrentTpl(), TPL_APPLICATION);
}

TEST_F(DpcTest, DispatchAtAHigherLevelLeavesLowerCallsQueued) {
  TRACE Trace;
  CALL App{"app", &Trace}, Cb{"cb", &Trace}, Nt{"nt", &Trace};
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_APPLICATION, Procedure, &App), EFI_SUCCESS);
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, Procedure, &Cb), EFI_SUCCESS);
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_NOTIFY, Procedure, &Nt), EFI_SUCCESS);
  // A dispatch cannot go below its caller's level, so at TPL_NOTIFY only nt may run while cb and
  // app stay queued.
  EFI_TPL Old = CoreRaiseTpl(TPL_NOTIFY);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(Trace, (TRACE{{"nt", TPL_NOTIFY}}));
  // Drops one step instead of going straight back to Old, which makes cb eligible while app still
  // has to wait.
  CoreRestoreTpl(TPL_CALLBACK);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  CoreRestoreTpl(Old);
  EXPECT_EQ(Trace, (TRACE{{"nt", TPL_NOTIFY}, {"cb", TPL_CALLBACK}}));
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(Trace.back(), (std::pair<std::string, EFI_TPL>{"app", TPL_APPLICATION}));
}

TEST_F(DpcTest, ACallMaySignalEventsAndDispatchAgain) {
  // A transmit completion: it signals the caller's token (whose notify queues another completion) and runs
  // the queue itself. When the outer dispatch returns at TPL_CALLBACK, everything has run exactly once.
  TRACE Trace;
  CALL First{"first", &Trace}, Second{"second", &Trace}, FromNotify{"from-notify", &Trace};
  COMPLETION Completion{&FromNotify};
  EFI_EVENT Token;
  ASSERT_EQ(CoreCreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueFromNotify, &Completion, &Token), EFI_SUCCESS);
  First.ToSignal = Token;
  First.Dispatch = true;

  EFI_TPL Old = CoreRaiseTpl(TPL_CALLBACK);
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, Procedure, &First), EFI_SUCCESS);
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, Procedure, &Second), EFI_SUCCESS);
  // First signals the token, whose notify function queues from-notify behind second. First then
  // dispatches from inside its own call, with both of them waiting.
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(CoreCurrentTpl(), TPL_CALLBACK);
  CoreRestoreTpl(Old);
  // The nested dispatch had work to do; on an empty queue it would have answered EFI_NOT_FOUND.
  EXPECT_EQ(First.NestedStatus, EFI_SUCCESS);
  EXPECT_FALSE(Completion.RanInside);
  EXPECT_EQ(Trace, (TRACE{{"first", TPL_CALLBACK}, {"second", TPL_CALLBACK}, {"from-notify", TPL_CALLBACK}}));
}

// A global, because a procedure that gets a null context has nowhere else to count.
UINTN gNullContextRuns;
VOID EFIAPI CountNullContext(VOID *Context) {
  EXPECT_EQ(Context, nullptr);
  gNullContextRuns++;
}

TEST_F(DpcTest, QueueAndDispatchRefuseBadArguments) {
  TRACE Trace;
  CALL Call{"c", &Trace};
  // The calls are made while the table is being built, so all five have returned before the first
  // status is checked.
  const std::pair<const char *, EFI_STATUS> Cases[] = {
      {"NULL procedure", Dpc->QueueDpc(Dpc, TPL_CALLBACK, nullptr, &Call)},
      {"below TPL_APPLICATION", Dpc->QueueDpc(Dpc, TPL_APPLICATION - 1, Procedure, &Call)},
      {"above TPL_HIGH_LEVEL", Dpc->QueueDpc(Dpc, TPL_HIGH_LEVEL + 1, Procedure, &Call)},
      {"NULL This", Dpc->QueueDpc(nullptr, TPL_CALLBACK, Procedure, &Call)},
      {"dispatch with NULL This", Dpc->DispatchDpc(nullptr)},
  };
  for (const auto &[Name, Status] : Cases) {
    EXPECT_EQ(Status, EFI_INVALID_PARAMETER) << Name;
  }
  // A refused request must not leave an entry behind that a later dispatch would run.
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_FOUND) << "nothing was queued";
  EXPECT_TRUE(Trace.empty());
  // The context is optional.
  gNullContextRuns = 0;
  // Also shows that TPL_HIGH_LEVEL itself is accepted; only levels above it are refused.
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_HIGH_LEVEL, CountNullContext, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(gNullContextRuns, 1u);
}

TEST_F(DpcTest, AboveTplNotifyOnlyTheFreeEntriesCanBeUsed) {
  TRACE Trace;
  CALL Call{"c", &Trace};
  // UEFI allows pool allocation only up to TPL_NOTIFY, so at this level QueueDpc has to live on
  // entries it already holds.
  EFI_TPL Old = CoreRaiseTpl(TPL_HIGH_LEVEL);
  UINTN Queued = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  // The cap ends the loop if the queue never fills up. Status is then still EFI_SUCCESS and the
  // check below fails, instead of the test hanging.
  while (Queued < 10000 && (Status = Dpc->QueueDpc(Dpc, TPL_CALLBACK, Procedure, &Call)) == EFI_SUCCESS) {
    Queued++;
  }
  CoreRestoreTpl(Old);
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_GT(Queued, 0u);
  // At TPL_NOTIFY the queue grows.
  Old = CoreRaiseTpl(TPL_NOTIFY);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, Procedure, &Call), EFI_SUCCESS);
  CoreRestoreTpl(Old);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  // The same procedure and context were queued many times over, and every request counts: all
  // those accepted at the high level run, plus the one added at TPL_NOTIFY.
  EXPECT_EQ(Call.Runs, Queued + 1);
  // Leftovers are freed at shutdown (the leak checker would say otherwise).
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, Procedure, &Call), EFI_SUCCESS);
}

} // namespace
