#include "Relay/Mailbox/ActionSiteEpoch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/Relay/MailboxTestSupport.h"

namespace {

using ::testing::ElementsAre;

void SetClientEpoch(const char* text) {
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "ActionSiteEpoch", text));
}

std::string RelayCopy() {
  return ConfigurationString(kMachineSettings, "VYDRelay", "GlobalOptions", "ActionSiteEpoch", "")
      .Value()
      .StdString();
}

// A relay with one stored mailbox, a masthead whose reloads are counted and a download manager
// that clears itself at once, or never when `clears` is false.
struct ActionSiteEpochTest : ::testing::Test, MailboxStateFixture {
  ActionSiteEpochTest() {
    MailboxResponse response(kMailboxEpoch);
    response.mailboxes = {MailboxOf(1, {1})};
    database.CommitMailboxes(response);
    Make();
  }

  int loads = 0;
  int resets = 0;
  bool clears = true;
  Event stop;

  bool Changed() {
    return ActionSiteEpochChanged([this] { ++loads; });
  }
  void Clear() {
    ClearForNewActionSiteEpoch(
        [this](Event& done) {
          ++resets;
          if (clears) {
            done.Set();
          }
        },
        stop, *state);
  }
};

TEST_F(ActionSiteEpochTest, AChangedEpochEmptiesTheMailboxesOnceTheManagerCleared) {
  LogRecorder log{kDebugChannel};
  SetClientEpoch("X");
  EXPECT_FALSE(Changed());
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(RelayCopy(), "X");

  SetClientEpoch("Y");
  EXPECT_TRUE(Changed());
  EXPECT_EQ(RelayCopy(), "X");
  EXPECT_TRUE(database.HasMailbox(1));

  Clear();
  EXPECT_EQ(resets, 1);
  EXPECT_THAT(log.LinesOn(kDebugChannel),
              ElementsAre("The action site epoch changed. Deleting all actions and mailboxes."));
  EXPECT_FALSE(database.HasMailbox(1));
  EXPECT_EQ(database.GetActionSiteEpoch(), std::nullopt);
  EXPECT_EQ(RelayCopy(), "Y");
  EXPECT_FALSE(Changed());
}

TEST_F(ActionSiteEpochTest, AStopBeforeTheManagerClearedChangesNothing) {
  SetClientEpoch("X");
  Changed();
  SetClientEpoch("Y");
  clears = false;
  stop.Set();
  Clear();
  EXPECT_EQ(resets, 1);
  EXPECT_TRUE(database.HasMailbox(1));
  EXPECT_EQ(RelayCopy(), "X");
  EXPECT_TRUE(Changed());  // the next start sees the change again
}

TEST_F(ActionSiteEpochTest, AnEmptiedClientEpochIsAChangeAndIsThenRecordedAgain) {
  SetClientEpoch("X");
  Changed();
  SetClientEpoch("");
  EXPECT_TRUE(Changed());
  Clear();
  EXPECT_EQ(RelayCopy(), "");
  EXPECT_FALSE(Changed());
  EXPECT_EQ(RelayCopy(), "");
  SetClientEpoch("Z");
  EXPECT_FALSE(Changed());
  EXPECT_EQ(RelayCopy(), "Z");
}

// While the client has no epoch the relay's empty copy has nothing to take: the checks, which run
// every second under traffic, leave the machine hive's file as it was.
TEST_F(ActionSiteEpochTest, ChecksWithoutAnyEpochLeaveTheMachineHiveUnwritten) {
  SetClientEpoch("");
  const std::string hive = scratch.Path("registry/HKEY_LOCAL_MACHINE.reg");
  struct stat before {};
  ASSERT_EQ(::stat(hive.c_str(), &before), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Changed());
    struct stat after {};
    ASSERT_EQ(::stat(hive.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the hive was replaced by check " << i;
  }
  EXPECT_EQ(RelayCopy(), "");
}

}  // namespace
