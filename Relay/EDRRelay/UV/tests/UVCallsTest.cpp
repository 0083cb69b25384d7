#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Relay/EDRRelay/UV/AsyncPtr.h"
#include "Relay/EDRRelay/UV/Errors.h"
#include "Relay/EDRRelay/UV/LoopPtr.h"
#include "Relay/EDRRelay/UV/OwnedHandle.h"
#include "Relay/EDRRelay/UV/TimerPtr.h"
#include "Relay/EDRRelay/UV/UVCalls.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "tests/fakes/LogRecorder.h"

namespace {

void NoTimer(uv_timer_t*) noexcept {}
void NoAsync(uv_async_t*) noexcept {}

int closeCalls = 0;
void CountClose(uv_handle_t*) noexcept { ++closeCalls; }

// Microseconds become whole milliseconds, the rest dropped.
TEST(UVCallsTest, TimerStartTakesMicroseconds) {
  struct Case {
    std::int64_t timeout;
    std::uint64_t dueMilliseconds;
  };
  const Case cases[] = {{1'000'000, 1'000}, {999, 0}, {1'999, 1}};
  const UV::LoopPtr loop = UV::NewLoop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    const UV::TimerPtr timer = UV::NewTimer(loop.get(), nullptr);
    UV::TimerStart(timer.get(), NoTimer, c.timeout);
    EXPECT_EQ(uv_timer_get_due_in(timer.get()), c.dueMilliseconds);
  }
}

TEST(UVCallsTest, CloseOfAClosingHandleDoesNotCallBackAgain) {
  const UV::LoopPtr loop = UV::NewLoop();
  uv_timer_t timer;
  ASSERT_EQ(uv_timer_init(loop.get(), &timer), 0);
  closeCalls = 0;
  UV::Close(reinterpret_cast<uv_handle_t*>(&timer), CountClose);
  UV::Close(reinterpret_cast<uv_handle_t*>(&timer), CountClose);
  uv_run(loop.get(), UV_RUN_DEFAULT);
  UV::Close(reinterpret_cast<uv_handle_t*>(&timer), CountClose);
  uv_run(loop.get(), UV_RUN_DEFAULT);
  EXPECT_EQ(closeCalls, 1);
}

TEST(UVCallsTest, FailingCallRaisesLibuvText) {
  const UV::LoopPtr loop = UV::NewLoop();
  uv_tcp_t tcp;
  UV::TcpInit(loop.get(), &tcp);
  try {
    UV::TcpOpen(&tcp, -1);
    ADD_FAILURE() << "no failure";
  } catch (const UV::Error& error) {
    EXPECT_STREQ(error.what(), "bad file descriptor");
  }
  UV::Close(reinterpret_cast<uv_handle_t*>(&tcp), nullptr);
}

// Whatever is still open when the loop goes is closed with it, the memory of the holders' handles
// comes back, and the loop itself closes cleanly.
TEST(UVCallsTest, ReleasingALoopClosesEveryHandle) {
  const LogRecorder log{kCriticalChannel};
  const int liveBefore = UV::LiveHandleCountForTest();
  UV::LoopPtr loop = UV::NewLoop();
  UV::TimerPtr started = UV::NewTimer(loop.get(), nullptr);
  UV::TimerStart(started.get(), NoTimer, 60'000'000);
  UV::TimerPtr released = UV::NewTimer(loop.get(), nullptr);
  UV::AsyncPtr async = UV::NewAsync(loop.get(), NoAsync, nullptr);
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  uv_tcp_t tcp;
  UV::TcpInit(loop.get(), &tcp);
  UV::TcpOpen(&tcp, socket);
  EXPECT_EQ(UV::LiveHandleCountForTest(), liveBefore + 3);
  // Released before its loop: its close waits for the loop to run.
  released.reset();

  EXPECT_EQ(UV::ReleaseLoop(loop.release()), 0);

  EXPECT_NE(uv_is_closing(reinterpret_cast<uv_handle_t*>(&tcp)), 0);
  EXPECT_EQ(::fcntl(socket, F_GETFD), -1) << "the TCP handle's close did not run";
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(UV::LiveHandleCountForTest(), liveBefore + 2);
  started.reset();
  async.reset();
  EXPECT_EQ(UV::LiveHandleCountForTest(), liveBefore);
  EXPECT_TRUE(log.Lines().empty());
}

// A handle opened while the loop goes (here by a close callback) keeps it from closing: the release
// says so on "critical" and leaves the loop's memory to the handle that points at it.
uv_timer_t lateTimer;
void OpenLateTimer(uv_handle_t* handle) noexcept { uv_timer_init(handle->loop, &lateTimer); }

TEST(UVCallsTest, LoopThatWillNotCloseIsACriticalLine) {
  const LogRecorder log{kCriticalChannel};
  uv_loop_t* loop = UV::NewLoop().release();
  uv_timer_t timer;
  ASSERT_EQ(uv_timer_init(loop, &timer), 0);
  UV::Close(reinterpret_cast<uv_handle_t*>(&timer), OpenLateTimer);

  EXPECT_EQ(UV::ReleaseLoop(loop), UV_EBUSY);

  EXPECT_EQ(log.LinesOn(kCriticalChannel),
            std::vector<std::string>{"uv_loop_close failed: resource busy or locked"});
  uv_close(reinterpret_cast<uv_handle_t*>(&lateTimer), nullptr);
  EXPECT_EQ(UV::ReleaseLoop(loop), 0);
}

}  // namespace
