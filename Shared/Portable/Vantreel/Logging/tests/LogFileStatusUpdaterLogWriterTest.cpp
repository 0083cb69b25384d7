/*
 * Checks which channels the log file writer accepts, with its filter settings held in memory or
 * stored in the client settings. The table test asks the writer directly for a fixed row of
 * channels. The refresh tests go through a LogManager, whose IsEnabled answers follow a changed
 * setting only once RefreshChannelTable has run.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/ClientSettingsLogFilter.h"
#include "Shared/Portable/Vantreel/Logging/LogFileStatusUpdaterLogWriter.h"
#include "Shared/Portable/Vantreel/Logging/LogManager.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// Settings held in memory; a change is reported until the next Arm.
class FakeLogFilterSettings : public LogFilterSettings {
 public:
  // Lives outside the fake, because the writer takes ownership of the settings object while the
  // test goes on changing and reading these values. It must outlive the writer.
  struct State {
    std::optional<std::uint32_t> verbose;
    std::optional<std::string> enabledLogs;
    bool changed = true;
    // Counts ReadVerbose calls alone; ReadEnabledLogs leaves it as it is.
    int reads = 0;
  };
  explicit FakeLogFilterSettings(State& state) : state_(state) {}
  bool HasChanged() override { return state_.changed; }
  void Arm() override { state_.changed = false; }
  std::uint32_t ReadVerbose() override {
    ++state_.reads;
    return state_.verbose.value_or(0);
  }
  CopiedUString<UTF8> ReadEnabledLogs(UText<UTF8> defaultValue) override {
    // A list that is set is returned as it stands; only an absent one yields the caller's default.
    return state_.enabledLogs ? CopiedUString<UTF8>(*state_.enabledLogs)
                              : CopiedUString<UTF8>(defaultValue);
  }

 private:
  State& state_;
};

struct FilterCase {
  const char* name;
  std::optional<std::uint32_t> verbose;
  std::optional<std::string> enabledLogs;
  // The channels critical, debug, performance, timing, audit, audit-ssl, Debug, in that order.
  const char* accepted;
};

// The order decides which digit of `accepted` belongs to which channel, so moving or adding one
// means rewriting each expected string. The last entry differs from kDebugChannel in case only and
// shows that names are compared with case: the list "debug" doesn't let it in.
const UText<UTF8> kChannels[] = {kCriticalChannel, kDebugChannel, kPerformanceChannel,
                                 kTimingChannel,   kAuditChannel, kAuditSSLChannel,
                                 "Debug"};

// Critical is accepted and audit refused in each row, whatever the settings say. Example:
// "all;!timing" gives "1110011", with timing off by its exclusion, audit off by rule and the rest
// on. An exclusion only takes away from what the list lets in, so "!debug" alone leaves just
// critical.
const FilterCase kCases[] = {
    {"NoSettingsCriticalOnly", std::nullopt, std::nullopt, "1000000"},
    {"VerboseOffWithAllCriticalOnly", 0, "all", "1000000"},
    {"VerboseWithoutListAllButAudit", 1, std::nullopt, "1111011"},
    {"VerboseWithEmptyListAllButAudit", 7, "", "1111011"},
    {"DebugListDebugAndCritical", 1, "debug", "1100000"},
    {"AllButTiming", 1, "all;!timing", "1110011"},
    {"OnlyTwoNamed", 1, "debug;timing", "1101000"},
    {"ExclusionAloneCriticalOnly", 1, "!debug", "1000000"},
    {"AuditNamedStillRefused", 1, "audit;all", "1111011"},
    {"NamedBeatsExcluded", 1, "!debug;debug", "1100000"},
    {"BlanksArePartOfNames", 1, " debug;all ", "1000000"},
};

TEST(LogFileStatusUpdaterLogWriterTest, FilterFollowsVerboseAndEnabledLogs) {
  LogFileStatusUpdater updater(FileLocation(), 0, 10);
  for (const FilterCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeLogFilterSettings::State state{c.verbose, c.enabledLogs};
    LogFileStatusUpdaterLogWriter writer(updater, false,
                                         std::make_unique<FakeLogFilterSettings>(state));
    std::string accepted;
    for (const UText<UTF8> channel : kChannels) {
      accepted.push_back(writer.AcceptsChannel(channel) ? '1' : '0');
    }
    EXPECT_EQ(accepted, c.accepted);
  }
}

TEST(LogFileStatusUpdaterLogWriterTest, AcceptAllTakesEverythingButAudit) {
  LogFileStatusUpdater updater(FileLocation(), 0, 10);
  // The accept-all flag takes the place of settings, so none are passed.
  LogFileStatusUpdaterLogWriter writer(updater, true, nullptr);
  EXPECT_TRUE(writer.AcceptsChannel(kDebugChannel));
  EXPECT_TRUE(writer.AcceptsChannel("anything"));
  EXPECT_FALSE(writer.AcceptsChannel(kAuditChannel));
}

// The settings are read again only after a reported change, and the manager's periodic refresh
// brings the new filter into effect without a restart.
TEST(LogFileStatusUpdaterLogWriterTest, ChangedEnabledLogsAppliesAtTheNextRefresh) {
  LogFileStatusUpdater updater(FileLocation(), 0, 10);
  FakeLogFilterSettings::State state{1, "all"};
  LogFileStatusUpdaterLogWriter writer(updater, false,
                                       std::make_unique<FakeLogFilterSettings>(state));
  LogManager manager(kNoTimeLimit);
  manager.Start();
  manager.AddWriter(writer);
  EXPECT_TRUE(manager.IsEnabled(kDebugChannel));
  // Taken after the first question, however many reads that took; what counts is that a refresh
  // without a reported change adds none.
  const int readsAfterStart = state.reads;
  manager.RefreshChannelTable();
  EXPECT_EQ(state.reads, readsAfterStart);

  state.enabledLogs = "all;!debug";
  // The fake reports a change through this flag alone; with only the list replaced, the refresh
  // would keep the old filter.
  state.changed = true;
  // Still on, because the manager answers from its channel table and doesn't ask the writer again
  // until the refresh.
  EXPECT_TRUE(manager.IsEnabled(kDebugChannel));
  manager.RefreshChannelTable();
  EXPECT_FALSE(manager.IsEnabled(kDebugChannel));
  EXPECT_TRUE(manager.IsEnabled(kTimingChannel));
  manager.Stop();
  manager.RemoveWriter(writer);
}

// The relay's own source: the client settings in the hive files, where a change made while the
// relay runs (by an admin or another process) counts at the manager's next refresh.
TEST(LogFileStatusUpdaterLogWriterTest, ClientSettingsChangeTheFilterWithoutARestart) {
  ScratchDirectory scratch;
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Log", "Verbose", "1"));
  LogFileStatusUpdater updater(FileLocation(), 0, 10);
  LogFileStatusUpdaterLogWriter writer(updater, false, std::make_unique<ClientSettingsLogFilter>());
  LogManager manager(kNoTimeLimit);
  manager.Start();
  manager.AddWriter(writer);
  EXPECT_TRUE(manager.IsEnabled(kDebugChannel));
  EXPECT_FALSE(manager.IsEnabled(kAuditChannel));

  // Until now no list was set and verbose alone let debug through; the stored list now excludes
  // it, which again shows only after the refresh.
  ASSERT_TRUE(
      WriteConfigurationString(kClientSettings, "VYDRelay", "Log", "EnabledLogs", "all;!debug"));
  EXPECT_TRUE(manager.IsEnabled(kDebugChannel));
  manager.RefreshChannelTable();
  EXPECT_FALSE(manager.IsEnabled(kDebugChannel));
  EXPECT_TRUE(manager.IsEnabled(kTimingChannel));

  // The list "all;!debug" is still stored, but verbose 0 outweighs it and leaves critical alone,
  // as in the table's row VerboseOffWithAllCriticalOnly.
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "Log", "Verbose", "0"));
  manager.RefreshChannelTable();
  EXPECT_FALSE(manager.IsEnabled(kTimingChannel));
  EXPECT_TRUE(manager.IsEnabled(kCriticalChannel));
  manager.Stop();
  manager.RemoveWriter(writer);
}

}  // namespace
