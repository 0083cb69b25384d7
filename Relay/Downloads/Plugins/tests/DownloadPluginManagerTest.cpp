/*
 * Runs the plug-in manager with real shell scripts as programs, a real database and registry
 * entries, in most tests below a real download manager. A test usually registers a script, calls
 * MakeWithPlugins, starts downloads with StartAll, then delivers messages or changes the settings
 * and runs DoWork again so that the reported results take effect. Registration has to precede
 * MakeWithPlugins, whose construction reads the settings. Batch IDs start from the clock, so tests
 * take them from RunningBatchesForTest, while download IDs start at 0 in each manager and are
 * written out in the messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Relay/Downloads/Plugins/DownloadPluginManager.h"
#include "Relay/Downloads/Plugins/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/Relay/OtherAccount.h"
#include "tests/fakes/UncountedTestRoom.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using T = DownloadRequestTarget;
namespace fs = std::filesystem;

constexpr RegistryRoot kMachine = RegistryRoot::kLocalMachine;
// SHA-1 of "abc".
const std::string kSHA1ABC = "a9993e364706816aba3e25717850c26c9cd0d89d";
// Mode 0755, which the checks accept for a program and its folder. Adding group write to it gives
// the 0775 that one test expects to be refused.
const fs::perms k755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;

// The digit replaces the first of the digest, so targets differ in more than their URL. The SHA-1
// of "abc" itself begins with 'a', so the default leaves it intact, and a file holding "abc", 3
// bytes long, matches. With 'b' or 'c' that content no longer fits.
T Dynamic(const std::string& url, char digit = 'a') {
  std::string hex = kSHA1ABC;
  hex[0] = digit;
  return T::Dynamic(17, SHA1Hex(hex), 3, UText<UTF8>(url));
}

// True once the child has ended and been reaped by its owner.
bool IsReaped(int processId) {
  siginfo_t info{};
  // WNOWAIT only looks and leaves an ended child waitable, so the probe never does the reaping it
  // tests for. ECHILD means that this process has no such child left to wait for.
  return waitid(P_PID, static_cast<id_t>(processId), &info, WEXITED | WNOHANG | WNOWAIT) == -1 &&
         errno == ECHILD;
}

// Waits until the child has ended (a zombie still unreaped, or gone).
bool WaitUntilEnded(int processId) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    // With WNOHANG a child that is still running gives 0 and leaves si_pid at 0, so the return
    // value alone does not tell. A failing call means the child is already gone.
    if (waitid(P_PID, static_cast<id_t>(processId), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == processId) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Joins the shared download manager fixture with a real DownloadPluginManager. Tests that need
// only the constructor use the fixture's Make instead of MakeWithPlugins.
struct DownloadPluginManagerTest : ::testing::Test, DownloadManagerFixture {
  DownloadPluginManagerTest() { fs::create_directories(scratch.Path("inbox")); }
  ~DownloadPluginManagerTest() override {
    if (plugins_) {
      // Programs outlive the manager unless stopped, so without this a "sleep 30" would run on
      // after its test.
      plugins_->StopAll();
    }
  }

  // A shell script plug-in in a 0755 folder.
  std::string Script(const std::string& name, const std::string& body) {
    fs::create_directories(scratch.Path("plugins"));
    // Set explicitly so that the umask of the test run cannot change the mode the checks see.
    fs::permissions(scratch.Path("plugins"), k755);
    const std::string path = scratch.Path("plugins/" + name);
    WriteFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, k755);
    return path;
  }
  void Register(const std::string& protocol, const std::string& path) {
    // A failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(RegistryWriteString(kMachine, kDownloadPluginsKey, UText<UTF8>(protocol),
                                    UText<UTF8>(path)));
  }

  // The download manager bound to a real plug-in manager; `beforeStart` runs between the batching
  // and the start of a round's batches.
  DownloadPluginManager& MakeWithPlugins() {
    // Has to exist before the download manager works, because pluginsBeforeStart forwards to it.
    // Both managers are given the same handOver: results written by one wait there for the other's
    // next round.
    plugins_ = std::make_unique<DownloadPluginManager>(settings, inbox, handOver);
    manager = std::make_unique<ServiceDownloadManager>(
        settings, cache, notifications, stop, false, ASCIICharacterSetNames(),
        DownloadCollaborators{handOver, upstream, downloader, pluginsBeforeStart, noImport});
    return *plugins_;
  }
  // Started in one round.
  void StartAll(const std::vector<T>& targets) {
    manager->RequestDownloads(targets, QueueMode::kNormal);
    // One round batches the targets and starts the programs. What the programs report shows up
    // only after a further DoWork.
    manager->DoWork();
  }
  // A "plugin_*" file in the inbox with the text.
  FileLocation Message(const std::string& name, const std::string& text) {
    // Tests pass the returned location to ProcessInboxMessage themselves. The file stays in the
    // folder afterwards, and a second message of the same name replaces it.
    WriteFile(scratch.Path("inbox/" + name), text);
    return inbox.Child(FileName(UText<UTF8>(name)));
  }
  // The entries are pasted in as raw JSON, so a test can pass several, none or malformed ones:
  // Status(1, "") gives {"message":"status","id":1,"status":[]}.
  std::string Status(std::int64_t batch, const std::string& entries) {
    return R"({"message":"status","id":)" + std::to_string(batch) + R"(,"status":[)" + entries +
           "]}";
  }
  // The targets that reached the ordinary downloader, in order and over the whole test. A download
  // whose plug-in failed turns up here after the next round.
  std::vector<std::string> Started() const {
    std::vector<std::string> texts;
    for (const DownloadCall& call : downloader.calls) {
      texts.push_back(call.target);
    }
    return texts;
  }

  const FileLocation inbox = scratch.Location("inbox");
  std::function<void()> beforeStart;
  std::unique_ptr<DownloadPluginManager> plugins_;
  // The real plug-in manager as the download manager sees it, with `beforeStart` run before each
  // start of the batches.
  struct PluginsBeforeStart : DownloadPlugins {
    DownloadPluginManagerTest& test;
    // Holds the fixture rather than the manager, so it can be built while plugins_ is still null
    // and looks the manager up at each call.
    explicit PluginsBeforeStart(DownloadPluginManagerTest& t) : test(t) {}
    bool HasPluginFor(UText<UTF8> url) override { return test.plugins_->HasPluginFor(url); }
    void AddToBatch(const T& target, const FileLocation& file) override {
      test.plugins_->AddToBatch(target, file);
    }
    void StartBatch() override {
      // Empty unless a test sets it, and calling an empty std::function would throw.
      if (test.beforeStart) {
        test.beforeStart();
      }
      test.plugins_->StartBatch();
    }
    void StopAll() override { test.plugins_->StopAll(); }
  } pluginsBeforeStart{*this};
  struct NoImport : DownloadStateImport {
    void ImportFileBasedDownloadState() override {}
  } noImport;
};

// The second half changes the stored version by hand and expects the constructor itself to throw.
TEST_F(DownloadPluginManagerTest, CreatesItsDatabaseAndRefusesAnotherVersion) {
  Make();
  { DownloadPluginManager plugins(settings, inbox, *manager); }
  {
    const SQLite::Database database = SQLite::OpenDatabase(
        settings.GetDownloadPluginsDatabasePath(), kNoTimeLimit, UncountedTestRoom());
    SQLite::Statement versions = SQLite::Prepare(database, "select Version from DBINFO");
    ASSERT_EQ(versions.Step(), SQLite::kRow);
    EXPECT_EQ(SQLite::ColumnInt64(versions, 0), 1);
    EXPECT_EQ(versions.Step(), SQLite::kDone);
    SQLite::Statement rows = SQLite::Prepare(database, "select count(*) from PLUGINS");
    ASSERT_EQ(rows.Step(), SQLite::kRow);
    EXPECT_EQ(SQLite::ColumnInt64(rows, 0), 0);
    // Replacing the statements ends both selects, so no read is open on the connection when the
    // update runs.
    versions = SQLite::Statement();
    rows = SQLite::Statement();
    SQLite::Exec(database, "update DBINFO set Version = 2");
  }
  try {
    DownloadPluginManager plugins(settings, inbox, *manager);
    ADD_FAILURE() << "a database of version 2 was accepted";
  } catch (const DownloadPluginException& error) {
    EXPECT_EQ(error.Message().StdString(), "Invalid download plugin SQLite database version");
  }
}

// Three entries break one rule each: a relative path, a program writable by its group, and a
// folder writable by everyone. Only x-test is left to register, and it then serves to show that
// deleting the entry stops a running program.
TEST_F(DownloadPluginManagerTest, RegistersFromTheSettingsOnlyProgramsThatPassTheChecks) {
  LogManagerRecording log({kCriticalChannel});
  const std::string program = Script("sleeper", "exec sleep 30\n");
  Register("x-test", program);
  Register("rel", "plugins/sleeper");
  const std::string groupWritable = Script("grp", "exit 0\n");
  fs::permissions(groupWritable, k755 | fs::perms::group_write);
  Register("grp", groupWritable);
  fs::create_directories(scratch.Path("open"));
  // The folder is what is wrong here: the program in it is a copy of the accepted one.
  fs::permissions(scratch.Path("open"), fs::perms::all);
  fs::copy_file(program, scratch.Path("open/p"));
  Register("open", scratch.Path("open/p"));

  DownloadPluginManager& plugins = MakeWithPlugins();
  EXPECT_THAT(log.Messages(),
              Contains("DownloadPluginManager: Adding plugin for protocol: \"x-test\" Plugin file: " +
                       program));
  EXPECT_TRUE(plugins.HasPluginFor("x-test://h/f"));
  EXPECT_FALSE(plugins.HasPluginFor("X-TEST://h/f"));
  // Also the baseline for the silence test below, which expects the number of messages not to
  // grow.
  const std::vector<std::string> lines = log.Messages();
  for (const char* refused : {"rel", "grp", "open"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(plugins.LookupPlugin(refused).has_value());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.starts_with(
                                  "DownloadPluginManager: Refusing plugin for protocol: \"" +
                                  std::string(refused) + "\"");
                            }),
              1);
  }

  // Another change of the hive: nothing said again.
  ASSERT_TRUE(RegistryWriteString(kMachine, "Software\\Other", "v", "x"));
  // The write elsewhere in the machine hive triggers a full sync. The three entries are refused
  // again, but with the lines refusals_ already holds, and the x-test row is unchanged, so no line
  // is due.
  plugins.MarkDeadPlugins();
  EXPECT_EQ(log.Messages().size(), lines.size());

  const T target = Dynamic("x-test://h/a");
  StartAll({target});
  const std::map<std::int64_t, int> running = plugins.RunningBatchesForTest();
  ASSERT_EQ(running.size(), 1u);
  const int processId = running.begin()->second;
  // 0 would mean that the batch is listed but its program never started.
  ASSERT_NE(processId, 0);

  ASSERT_EQ(RegistryDeleteValue(kMachine, kDownloadPluginsKey, "x-test"), 0u);
  // The sync inside removes the plug-in, which kills and drops the batch at once. No sweep is
  // needed for the checks that follow.
  plugins.MarkDeadPlugins();
  EXPECT_THAT(log.Messages(), Contains("DownloadPluginManager: Removing plugin for protocol: x-test"));
  EXPECT_TRUE(IsReaped(processId));
  EXPECT_TRUE(plugins.RunningBatchesForTest().empty());
  EXPECT_FALSE(plugins.HasPluginFor("x-test://h/f"));
  // The suspension is only handed over until this round takes it in.
  manager->DoWork();
  EXPECT_EQ(StatusOf(target), "SUSPENDED");
}

TEST_F(DownloadPluginManagerTest, RefusesRegistrationsAndFilesOthersDroppedInTheInbox) {
  LogManagerRecording log({kCriticalChannel, kDebugChannel});
  DownloadPluginManager& plugins = MakeWithPlugins();
  const std::string program = Script("p", "exit 0\n");
  // The "add" names an existing program in a 0755 folder, so it is the way in that gets it
  // refused, not the program.
  for (const std::string& text :
       {R"({"message":"add","protocol":"x-evil","location":")" + program + "\"}",
        std::string(R"({"message":"remove","protocol":"x-evil"})")}) {
    const FileLocation file = Message("plugin_a", text);
    plugins.ProcessInboxMessage(file);
    EXPECT_THAT(log.Messages(), Contains("DownloadPluginManager: Ignoring plugin registration in "
                                         "inbox; plug-ins are registered in the relay's settings: " +
                                         file.Text().StdString()));
  }
  EXPECT_FALSE(plugins.HasPluginFor("x-evil://h/f"));
  // The capital letter makes this an unknown kind rather than a removal, because names are
  // compared byte for byte.
  const FileLocation other = Message("plugin_b", R"({"message":"Remove","protocol":"x"})");
  plugins.ProcessInboxMessage(other);
  EXPECT_THAT(log.Messages(),
              Contains("DownloadPluginManager: Unrecognized plugin message in inbox; discarding " +
                       other.Text().StdString()));

  // A link, and a file of another account: unread.
  WriteFile(scratch.Path("status"), Status(1, ""));
  // The target is a well-formed status file written by the test's own account, which leaves the
  // link as the only ground for ignoring it.
  fs::create_symlink(scratch.Path("status"), scratch.Path("inbox/plugin_link"));
  const std::string ignored =
      "DownloadPluginManager: Ignoring inbox file not owned by the relay's account: ";
  plugins.ProcessInboxMessage(inbox.Child(FileName("plugin_link")));
  EXPECT_THAT(log.Messages(), Contains(ignored + scratch.Path("inbox/plugin_link")));
  const FileLocation foreign = Message("plugin_c", Status(1, ""));
  // Without the right to change the owner the test ends here as skipped; the expectations above
  // have been checked by then.
  if (!GiveToOtherAccount(foreign.Text().StdString())) {
    GTEST_SKIP() << "only root can give a file to another account";
  }
  plugins.ProcessInboxMessage(foreign);
  EXPECT_THAT(log.Messages(), Contains(ignored + foreign.Text().StdString()));
  // The reason for recording the debug channel: a status message that was read would have left
  // this text, even for an unknown batch.
  EXPECT_THAT(log.Messages(), ::testing::Not(Contains(HasSubstr("received status update"))));
}

TEST_F(DownloadPluginManagerTest, StatusMessagesEndDownloadsAndAnEmptiedBatchGoes) {
  LogManagerRecording log({kDebugChannel});
  Register("x-test", Script("sleeper", "exec sleep 30\n"));
  DownloadPluginManager& plugins = MakeWithPlugins();
  const T first = Dynamic("x-test://h/a", 'a');
  const T second = Dynamic("x-test://h/b", 'b');
  const T third = Dynamic("x-test://h/c", 'c');
  StartAll({first, second, third});
  // The plug-in took all three, so none went to the ordinary downloader.
  EXPECT_TRUE(downloader.calls.empty());
  const std::map<std::int64_t, int> running = plugins.RunningBatchesForTest();
  ASSERT_EQ(running.size(), 1u);  // one protocol, one batch
  const std::int64_t batch = running.begin()->first;

  // A malformed entry applies nothing; unknown batches and a null ID change nothing.
  EXPECT_THROW(plugins.ProcessInboxMessage(Message(
                   "plugin_1", Status(batch, R"({"id":0,"success":true,"error":null},{"id":1})"))),
               NoSuchJSONValue);
  // The entry names download 0, which is open in the real batch. It would end there if the batch
  // ID were not respected.
  plugins.ProcessInboxMessage(Message("plugin_2", Status(batch + 7, R"({"id":0,"success":true,"error":null})")));
  EXPECT_THAT(log.Messages(), Contains("DownloadPluginManager: received status update from plugin " +
                                       std::to_string(batch + 7)));
  plugins.ProcessInboxMessage(Message("plugin_3", R"({"message":"status","id":null,"status":[]})"));
  manager->DoWork();
  // Still downloading after all three messages. The malformed one held a valid success for
  // download 0 in front of the broken entry, so this also shows that nothing is applied in part.
  EXPECT_EQ(StatusOf(first), "DOWNLOADING");
  EXPECT_EQ(plugins.RunningBatchesForTest().size(), 1u);

  // The sleeping script downloads nothing, so the test supplies the file, with the content that
  // fits the digest of `first`.
  WriteDownload(first, "abc");
  // Download 0 succeeds, 1 fails with "E", 2 fails with the default text and 9 is unknown and
  // skipped. That empties the batch, which goes although its script is still asleep.
  plugins.ProcessInboxMessage(Message(
      "plugin_4", Status(batch, R"({"id":0,"success":true,"error":null},)"
                                R"({"id":1,"success":false,"error":"E"},)"
                                R"({"id":2,"success":false,"error":null},{"id":9,"success":true,"error":null})")));
  EXPECT_TRUE(plugins.RunningBatchesForTest().empty());
  manager->DoWork();
  EXPECT_EQ(StatusOf(first), "COMPLETED");
  // The two failed downloads are passed on to the ordinary downloader, in batch order.
  EXPECT_THAT(Started(), ElementsAre(Text(second), Text(third)));
  EXPECT_THAT(log.Messages(), Contains(HasSubstr(Text(second) + "\r\nReason: E\r\n")));
  EXPECT_THAT(log.Messages(), Contains(HasSubstr(Text(third) + "\r\nReason: No error specified")));
}

// The script strips "--downloads=" from its argument and takes the batch ID out of the file with
// sed, which relies on "id" being the first member and on the absence of white space. It writes
// its answer as "part" and renames it, so "plugin_last" appears only when complete.
TEST_F(DownloadPluginManagerTest, AnEndedProcessFailsWhatItLeftAfterItsLastMessage) {
  LogManagerRecording log({kDebugChannel});
  // Reports download 0 and ends.
  Register("x-test", Script("reporter",
                            "id=$(sed -n 's/^{\"id\":\\([0-9]*\\),.*/\\1/p' \"${1#--downloads=}\")\n"
                            "printf '{\"message\":\"status\",\"id\":%s,\"status\":[{\"id\":0,"
                            "\"success\":true,\"error\":null}]}' \"$id\" > '" +
                                scratch.Path("inbox/part") + "'\nmv '" + scratch.Path("inbox/part") +
                                "' '" + scratch.Path("inbox/plugin_last") + "'\n"));
  DownloadPluginManager& plugins = MakeWithPlugins();
  const T first = Dynamic("x-test://h/a", 'a');
  const T second = Dynamic("x-test://h/b", 'b');
  const T third = Dynamic("x-test://h/c", 'c');
  // The script only reports success, so the content has to come from the test.
  WriteDownload(first, "abc");
  StartAll({first, second, third});
  const std::map<std::int64_t, int> running = plugins.RunningBatchesForTest();
  ASSERT_EQ(running.size(), 1u);
  // Once the script has ended, its rename is done too, so the message file exists and the marking
  // below is sure to find the process dead.
  ASSERT_TRUE(WaitUntilEnded(running.begin()->second));

  // The order of a real round. The marked batch still accepts the message, so download 0 completes
  // and the sweep fails only 1 and 2. Sweeping first would fail all three.
  plugins.MarkDeadPlugins();
  plugins.ProcessInboxMessage(inbox.Child(FileName("plugin_last")));
  plugins.SweepDeadPlugins();
  EXPECT_TRUE(plugins.RunningBatchesForTest().empty());
  manager->DoWork();
  EXPECT_EQ(StatusOf(first), "COMPLETED");
  EXPECT_THAT(Started(), ElementsAre(Text(second), Text(third)));
  for (const T& left : {second, third}) {
    EXPECT_THAT(log.Messages(), Contains(HasSubstr(
                                    Text(left) + "\r\nReason: The download plugin exited unexpectedly")));
  }
}

// Covers two moments at which a plug-in can be lost: the program file goes after registration, or
// the row goes after batching. Both times the download must end up with the ordinary downloader.
TEST_F(DownloadPluginManagerTest, BatchesThatCannotStartGoToTheDownloader) {
  LogManagerRecording log({kDebugChannel, kCriticalChannel});
  const std::string program = Script("gone", "exit 0\n");
  Register("x-test", program);
  Register("y-test", Script("kept", "exit 0\n"));
  DownloadPluginManager& plugins = MakeWithPlugins();

  // Deleted after its registration: refused at the start.
  fs::remove(program);
  const T first = Dynamic("x-test://h/a", 'a');
  StartAll({first});
  // The row still exists, so the lookup succeeds and it is the check just before the start that
  // refuses. The reason after the last colon is left open.
  EXPECT_THAT(log.Messages(),
              Contains(HasSubstr("DownloadPluginManager: Refusing plugin for protocol: \"x-test\" "
                                 "Plugin file: " + program + ": ")));
  // The first round only handed the failure over; this one passes the target to the downloader.
  manager->DoWork();
  EXPECT_THAT(Started(), ElementsAre(Text(first)));

  // Removed between the batching and the start.
  const T second = Dynamic("y-test://h/b", 'b');
  // Runs when AddToBatch has already filled the pending batch, so StartBatch finds the download
  // but no longer its program.
  beforeStart = [&] { plugins.RemovePlugin("y-test"); };
  StartAll({second});
  manager->DoWork();
  // The list is never cleared, so the first half's target is still in front.
  EXPECT_THAT(Started(), ElementsAre(Text(first), Text(second)));
  EXPECT_THAT(log.Messages(),
              Contains(HasSubstr(Text(second) + "\r\nReason: The download plugin has been deleted.")));
}

TEST_F(DownloadPluginManagerTest, AnArgumentFileThatCannotBeWrittenFailsTheBatch) {
  LogManagerRecording log({kDebugChannel});
  Register("x-test", Script("p", "exit 0\n"));
  MakeWithPlugins();
  // The size is 2^63, one more than the largest signed 64-bit integer, 9223372036854775807.
  // Writing "size" raises before the script is started, and PluginBatch::Start turns that into a
  // failed download.
  const T huge = T::Dynamic(17, SHA1Hex(kSHA1ABC), 9223372036854775808u, "x-test://h/a");
  StartAll({huge});
  manager->DoWork();
  EXPECT_THAT(Started(), ElementsAre(Text(huge)));
  // The reason is the description of the exception caught in Start, which shows that the cause
  // reaches the log.
  EXPECT_THAT(log.Messages(), Contains(HasSubstr(Text(huge) + "\r\nReason: class NumeralTooLarge")));
}

// Follows two batches from a common start through a stop of the whole download manager to the
// restart, where both targets must be queued again.
TEST_F(DownloadPluginManagerTest, EachProtocolGetsAProcessAndStopAllSuspendsThem) {
  LogManagerRecording log({kDebugChannel});
  Register("x-test", Script("x", "exec sleep 30\n"));
  Register("y-test", Script("y", "exec sleep 30\n"));
  DownloadPluginManager& plugins = MakeWithPlugins();
  const T first = Dynamic("x-test://h/a", 'a');
  const T second = Dynamic("y-test://h/b", 'b');
  StartAll({first, second});
  EXPECT_THAT(log.Messages(),
              Contains("DownloadPluginManager: About to start plugins for batch of 2 downloads"));
  const std::map<std::int64_t, int> running = plugins.RunningBatchesForTest();
  ASSERT_EQ(running.size(), 2u);
  // The map is ordered by ID, and x-test starts before y-test, so the second ID is the first plus
  // one.
  EXPECT_EQ(running.rbegin()->first, running.begin()->first + 1);
  EXPECT_NE(running.begin()->second, running.rbegin()->second);

  // Reaches the plug-in manager through the wrapper's StopAll. Unlike after a removal, no further
  // round is needed before the status reads SUSPENDED.
  manager->Stop();
  for (const auto& [batch, processId] : running) {
    EXPECT_TRUE(IsReaped(processId));
  }
  EXPECT_EQ(StatusOf(first), "SUSPENDED");
  EXPECT_EQ(StatusOf(second), "SUSPENDED");
  // Found dead and swept with nothing left to fail.
  plugins.MarkDeadPlugins();
  // Stopping left both batches listed but empty, so the sweep only has to forget them.
  plugins.SweepDeadPlugins();
  EXPECT_TRUE(plugins.RunningBatchesForTest().empty());
  manager->Start();
  // Unordered, because what counts is that both are back, not their sequence.
  EXPECT_THAT(QueueTexts(), ::testing::UnorderedElementsAre(Text(first), Text(second)));
}

}  // namespace
