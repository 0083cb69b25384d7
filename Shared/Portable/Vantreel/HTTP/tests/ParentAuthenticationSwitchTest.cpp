#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/ParentAuthenticationSwitch.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "tests/fakes/RecordingLogWriter.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kPlain[] = "http://parent.test:52311/x";
constexpr char kSwitched[] = "https://parent.test:52311/x";

// Raises the failure and lets the switch judge it, as the requester does in its handler.
void Fail(ParentAuthenticationSwitch& state, const std::function<void()>& raise,
          bool switchedURL = true) {
  try {
    raise();
  } catch (const std::exception& failure) {
    state.NoteFailure(UText<UTF8>(kSwitched), failure, switchedURL, FileLocation(),
                      FileLocation("/anchors.crt"));
  }
}

std::function<void()> Curl(std::int32_t code) {
  return [code] { throw curl::Error(code, UText<UTF8>("")); };
}

void Forbid(ParentAuthenticationSwitch& state) {
  state.NoteAnswer(UText<UTF8>(kPlain), 403, UText<UTF8>("Forbidden"), UText<UTF8>(""), false);
}

// Any exchange over HTTPS that fails takes back the switch that an answer over plain HTTP made;
// what the caller ended itself, or a stop, does not.
TEST(ParentAuthenticationSwitchTest, AnyFailedExchangeTakesBackASwitchByAnAnswer) {
  const struct {
    const char* name;
    std::function<void()> raise;
    bool backToPlain;
  } cases[] = {
      {"ConnectionRefused", Curl(7), true},
      {"TimedOut", Curl(28), true},
      {"HandshakeFailed", Curl(35), true},
      {"ConnectionLost", Curl(56), true},
      {"NotVerified", Curl(60), true},
      {"ReceiverRefusedTheAnswer", Curl(23), false},
      {"StoppedInACallback", Curl(42), false},
      {"Stopped", [] { throw StopRequest(); }, false},
      {"AnswerTooLarge", [] { throw HTTPAnswerTooLarge(UText<UTF8>(kSwitched), 10); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParentAuthenticationSwitch state(false);
    Forbid(state);
    ASSERT_TRUE(state.IsSwitched());
    Fail(state, c.raise);
    EXPECT_EQ(state.IsSwitched(), !c.backToPlain);
  }
}

// A relay that began on HTTPS, and a parent configured with "https" (its URL was not switched),
// never fall back, whatever fails.
TEST(ParentAuthenticationSwitchTest, HTTPSFromTheStartOrFromTheSettingStays) {
  ParentAuthenticationSwitch began(true);
  Fail(began, Curl(7));
  EXPECT_TRUE(began.IsSwitched());

  ParentAuthenticationSwitch configured(false);
  Forbid(configured);
  Fail(configured, Curl(7), false);
  EXPECT_TRUE(configured.IsSwitched());
}

// Each line is said once while the condition lasts, and again once the parent answered over a
// verified connection in between.
TEST(ParentAuthenticationSwitchTest, EachLineIsSaidAgainAfterAVerifiedAnswer) {
  LogManagerRecording log{kCriticalChannel};
  ParentAuthenticationSwitch state(false);
  const auto round = [&state] {
    for (int i = 0; i < 2; ++i) {
      Forbid(state);
      Fail(state, Curl(7));
      Forbid(state);
      Fail(state, Curl(60));
    }
  };
  round();
  state.NoteAnswer(UText<UTF8>(kSwitched), 200, UText<UTF8>("OK"), UText<UTF8>(""), true);
  round();
  const std::vector<std::string> said = log.Messages();
  const auto once = ElementsAre(HasSubstr("go over HTTPS from now on"),
                                HasSubstr("HTTPS to the parent relay at " + std::string(kSwitched) +
                                          " failed (HTTP Error 7: "),
                                HasSubstr("Cannot verify the parent relay at"));
  ASSERT_EQ(said.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(said.begin(), said.begin() + 3), once);
  EXPECT_THAT(std::vector<std::string>(said.begin() + 3, said.end()), once);
}

}  // namespace
