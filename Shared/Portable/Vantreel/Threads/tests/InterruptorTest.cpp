/*
 * Follows a stop request from the moment it is made until it ends running code. An interruptor's
 * CheckForStop either returns or throws StopRequest, and InterruptibleReceiver makes that check
 * before it forwards a call to its target. For the receiver tests, one local fake throws on a
 * chosen check, so the sequence can be cut at an exact call, and another keeps what arrived as a
 * string to compare. StopRequest is also carried from one thread to another through a capture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/ExceptionCapture.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"
#include "Shared/Portable/Vantreel/Threads/InterruptibleReceiver.h"
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"
#include "tests/fakes/LogRecorder.h"

namespace {

TEST(InterruptorTest, BaseInterruptorNeverRaises) {
  Interruptor never;
  EXPECT_NO_THROW(never.CheckForStop());
}

TEST(InterruptorTest, EventInterruptorRaisesOnEveryCheckWhileItsEventIsSet) {
  Event stop;
  EventInterruptor interruptor(stop);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(interruptor.CheckForStop());
  }
  stop.Set();
  // Repeating the check matters: one that consumed the event would throw in round 0 and pass in
  // round 1. FAIL comes straight after the call, so a check that returns ends the test and names
  // its round.
  for (int i = 0; i < 3; ++i) {
    try {
      interruptor.CheckForStop();
      FAIL() << "no stop on check " << i;
    } catch (const StopRequest& request) {
      EXPECT_STREQ(request.what(), "class StopRequest");
      EXPECT_NE(dynamic_cast<const NonDumpableException*>(&request), nullptr);
    }
  }
  stop.Reset();
  EXPECT_NO_THROW(interruptor.CheckForStop());
}

TEST(InterruptorTest, ThreadInterruptorRaisesFromRequestStopUntilClearStop) {
  ThreadInterruptor interruptor;
  EXPECT_FALSE(interruptor.IsStopRequested());
  EXPECT_NO_THROW(interruptor.CheckForStop());
  std::thread owner([&] { interruptor.RequestStop(); });
  // Joining puts the request before the checks below, which could otherwise run ahead of it.
  owner.join();
  EXPECT_TRUE(interruptor.IsStopRequested());
  EXPECT_THROW(interruptor.CheckForStop(), StopRequest);
  EXPECT_THROW(interruptor.CheckForStop(), StopRequest);
  interruptor.ClearStop();
  EXPECT_NO_THROW(interruptor.CheckForStop());
}

// The capture of StopRequest is registered at start-up, without any call from the program.
TEST(InterruptorTest, StopRequestCapturedOnOneThreadIsRethrownOnAnother) {
  // The worker writes this and it is read only after the join, so it needs no lock, and it
  // outlives the thread that threw.
  std::unique_ptr<CaughtException> caught;
  std::thread worker([&] {
    try {
      throw StopRequest();
    } catch (...) {
      caught = CaptureCurrentException();
    }
  });
  worker.join();
  ASSERT_NE(caught, nullptr);
  EXPECT_EQ(caught->Message(), "class StopRequest");
  bool stopped = false;
  std::thread other([&] {
    try {
      caught->Rethrow();
    } catch (const StopRequest&) {
      // Another standard exception would land in the next handler and leave this false, so the
      // test fails instead of the thread ending the process.
      stopped = true;
    } catch (const std::exception&) {
    }
  });
  other.join();
  EXPECT_TRUE(stopped);
  // The capture of StopRequest lets any other exception pass to the next capture.
  EXPECT_THROW(CaptureExceptionOfType<StopRequest>(
                   std::make_exception_ptr(std::runtime_error("not a stop"))),
               std::runtime_error);
}

// Records the calls that reach it.
class RecordingReceiver : public DataReceiver {
 public:
  void Begin() override { calls += "B"; }
  void Write(const char* begin, const char* end) override { calls += std::string(begin, end); }
  void End() override { calls += "E"; }
  std::string calls;
};

// Raises StopRequest on the check with the given number (counting from 1).
class StopOnCheck : public Interruptor {
 public:
  explicit StopOnCheck(int stopAt) : stopAt_(stopAt) {}
  void CheckForStop() override {
    // The count rises before the comparison, so the first check is number 1 and a stopAt of 0
    // never matches. Once past stopAt_, checks pass again: with 2, the third check returns.
    if (++checks_ == stopAt_) {
      throw StopRequest();
    }
  }

 private:
  int stopAt_;
  int checks_ = 0;
};

TEST(InterruptorTest, InterruptibleReceiverChecksBeforePassingAnythingOn) {
  const struct {
    int stopAt;
    const char* reached;
  } cases[] = {
      {1, ""},      // Begin stopped: the target never began
      {2, "B"},     // the write stopped
      {4, "Bab"},   // End stopped: the target has no End
      {0, "BabE"},  // no stop
  };
  // Each call costs one check. With stopAt 4, Begin, "a" and "b" pass as checks 1 to 3 and End
  // throws on check 4, which leaves "Bab".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopAt);
    StopOnCheck interruptor(c.stopAt);
    RecordingReceiver target;
    InterruptibleReceiver receiver;
    receiver.Attach(interruptor, target);
    try {
      receiver.Begin();
      receiver.Write("a", "a" + 1);
      receiver.Write("b", "b" + 1);
      receiver.End();
    } catch (const StopRequest&) {
    }
    EXPECT_EQ(target.calls, c.reached);
  }
}

TEST(InterruptorTest, InterruptibleReceiverKeepsItsPointersUntilItsEndPasses) {
  StopOnCheck interruptor(2);
  RecordingReceiver target;
  InterruptibleReceiver receiver(interruptor, target);
  receiver.Begin();
  // This is check 2, the one that throws; the End after it is check 3 and passes.
  EXPECT_THROW(receiver.End(), StopRequest);
  receiver.End();  // still attached: this End reaches the target and detaches
  EXPECT_EQ(target.calls, "BE");
  {
    const LogRecorder silent({});  // keeps the requirement failure off stderr
    EXPECT_THROW(receiver.Begin(), RequirementFailure);
  }
  EXPECT_EQ(target.calls, "BE");
}

}  // namespace
