#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "Shared/Portable/Vantreel/Exceptions/ExceptionCapture.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/EventInterruptor.h"
#include "Shared/Portable/Vantreel/Threads/ThreadInterruptor.h"

namespace {

TEST(InterruptorTest, BaseInterruptorNeverRaises) {
  Interruptor never;
  EXPECT_NO_THROW(never.CheckForStop());
}

TEST(InterruptorTest, EventInterruptorRaisesOnEveryCheckWhileItsEventIsSet) {
  const Event stop;
  EventInterruptor interruptor(stop);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(interruptor.CheckForStop());
  }
  stop.Set();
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
  owner.join();
  EXPECT_TRUE(interruptor.IsStopRequested());
  EXPECT_THROW(interruptor.CheckForStop(), StopRequest);
  EXPECT_THROW(interruptor.CheckForStop(), StopRequest);
  interruptor.ClearStop();
  EXPECT_NO_THROW(interruptor.CheckForStop());
}

// The capture of StopRequest is registered at start-up, without any call from the program.
TEST(InterruptorTest, StopRequestCapturedOnOneThreadIsRethrownOnAnother) {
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

}  // namespace
