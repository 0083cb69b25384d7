/*
 * Tests the plugin process code from both ends: the check that decides whether a plugin program
 * may run, the argument file and the process started from that check, and the reading of the JSON
 * messages a plugin sends back. The program tests build real folders, links and modes in a scratch
 * directory. The start tests run copies of a recorder child, which writes what it was started with
 * to the file named by CHILD_RECORD_FILE, so that variable must be set before the start and the
 * record read only after the child has ended. The message tests work on text alone, through Read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Plugins/DownloadPluginProcess.h"
#include "Relay/Downloads/Plugins/Errors.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Threads/WaitFunctions.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "tests/fakes/ScopedEnvironment.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using T = DownloadRequestTarget;
namespace fs = std::filesystem;

// Only the length and the hex form of these digests matter, 40 digits for SHA-1 and 64 for
// SHA-256, since no test here hashes any content.
const std::string kSHA1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSHA256(64, 'b');

// The text as the JSON writer writes a string's content ("/" escaped).
std::string Escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    escaped += c == '/' ? std::string("\\u002f") : std::string(1, c);
  }
  return escaped;
}

std::string ArgumentsOf(const FileLocation& file, std::int64_t batch, const FileLocation& inbox,
                        const PluginDownloads& downloads) {
  // The cases of one test share the same file, so comparing the whole content also requires each
  // write to replace what the one before left.
  WriteDownloadPluginArguments(file, batch, inbox, downloads);
  return ReadFile(file.Text().StdString());
}

const fs::perms k755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;

// A folder of the scratch directory with the mode, made as needed.
std::string Folder(const ScratchDirectory& scratch, const std::string& folder, fs::perms mode) {
  // The mode is set in a separate step because the one given at creation is subject to the umask.
  // Only the last folder gets it: making "open/inner" leaves the mode of "open" as it was.
  fs::create_directories(scratch.Path(folder));
  fs::permissions(scratch.Path(folder), mode);
  return scratch.Path(folder);
}

// A program "p" in such a folder.
std::string Program(const ScratchDirectory& scratch, const std::string& folder,
                    fs::perms folderMode, fs::perms mode) {
  const std::string path = Folder(scratch, folder, folderMode) + "/p";
  WriteFile(path, "#!/bin/sh\n");
  // As with folders, an explicit mode keeps the umask from removing the group or others write bit
  // that some cases depend on.
  fs::permissions(path, mode);
  return path;
}

// Only a program that nobody but root and the relay's account can change, or reach by another way,
// may run: every folder a name of the registered path is looked up in, those a link leads through
// included, is owned by them and writable by neither group nor others (a sticky folder's own
// entries excepted), and so is the program. The check names what it resolved to.
TEST(DownloadPluginProcessTest, RefusesProgramsOthersCouldChange) {
  ScratchDirectory scratch;
  const std::string good = Program(scratch, "good", k755, k755);
  fs::create_symlink(good, scratch.Path("good/link"));
  // A relative link target counts from the folder holding the link, so this one leads through
  // "relative/.." to the good program whatever the working directory is.
  fs::create_symlink("../good/p", Folder(scratch, "relative", k755) + "/link");
  const std::string open = Folder(scratch, "open", fs::perms::all);
  fs::create_symlink(good, open + "/link");
  // This folder is as writable as "open" and differs only in the sticky bit, under which other
  // users can't rename or delete entries they don't own. That is why the same link is accepted
  // here and refused there.
  const std::string sticky = Folder(scratch, "sticky", fs::perms::all | fs::perms::sticky_bit);
  fs::create_symlink(good, sticky + "/link");
  // The program and its own folder are both 755 and only the grandparent is open, so the refusal
  // shows that the check climbs beyond the immediate parent.
  const std::string intoOpen = Program(scratch, "open/inner", k755, k755);
  fs::create_symlink(intoOpen, scratch.Path("good/linkintoopen"));
  // A link to itself never resolves, so the check has to give up after a number of links instead
  // of following it forever.
  fs::create_symlink(scratch.Path("good/loop"), scratch.Path("good/loop"));
  struct Case {
    std::string path;
    std::string reason;  // empty: accepted as `good`
  };
  // Building the table also creates the "grp", "oth" and "plain" programs. Their folders are 755,
  // so each refusal can only come from the mode of the file itself, and the reason therefore names
  // no folder.
  const Case cases[] = {
      {good, ""},
      {scratch.Path("good/link"), ""},
      {scratch.Path("relative/link"), ""},
      {scratch.Path("relative/../good/./p"), ""},
      {sticky + "/link", ""},
      {open + "/link", "folder " + open + " is writable by group or others"},
      {intoOpen, "folder " + open + " is writable by group or others"},
      {scratch.Path("good/linkintoopen"), "folder " + open + " is writable by group or others"},
      {scratch.Path("good/loop"), "too many links"},
      {"good/p", "not an absolute path"},
      {Program(scratch, "grp", k755, k755 | fs::perms::group_write), "writable by group or others"},
      {Program(scratch, "oth", k755, k755 | fs::perms::others_write),
       "writable by group or others"},
      {Program(scratch, "plain", k755, fs::perms::owner_read | fs::perms::owner_write),
       "not executable"},
      {scratch.Path("good"), "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // An accepted program gives no reason, which value_or turns into the empty text that marks
    // acceptance in the table.
    EXPECT_EQ(RefusalOfPluginProgram(UText<UTF8>(c.path)).value_or(""), c.reason);
    if (c.reason.empty()) {
      // Every accepted spelling, whether link, relative link or dotted path, must come out as the
      // one resolved path, because that is the path the start will use.
      EXPECT_EQ(CheckedPluginProgram::Check(UText<UTF8>(c.path)).Path().Text().StdString(), good);
    }
  }
  // Just the beginning is compared, leaving the rest of the message free.
  EXPECT_THAT(RefusalOfPluginProgram(UText<UTF8>(scratch.Path("missing"))).value_or(""),
              testing::StartsWith("cannot be resolved: " + scratch.Path("missing")));
  // Check reports by exception the same refusal that RefusalOfPluginProgram returns as text.
  EXPECT_THROW(CheckedPluginProgram::Check(UText<UTF8>(open + "/link")), PluginProgramRefused);
}

// The program that runs is the one that was checked: a registered link repointed after the check
// (between Check and the start, every time) does not lead the start to its new target.
TEST(DownloadPluginProcessTest, StartsWhatWasCheckedWhereverTheLinkLeadsLater) {
  ScratchDirectory scratch;
  const std::string checked = Folder(scratch, "plugins", k755) + "/checked";
  const std::string other = scratch.Path("plugins/other");
  // Both programs are copies of the same recorder and behave alike, so only the path each records
  // tells which one ran.
  fs::copy_file(CHILD_RECORDER, checked);
  fs::copy_file(CHILD_RECORDER, other);
  const std::string link = scratch.Path("plugins/link");
  fs::create_symlink(checked, link);
  const ScopedEnvironment record{"CHILD_RECORD_FILE", scratch.Path("record")};

  const CheckedPluginProgram program = CheckedPluginProgram::Check(UText<UTF8>(link));
  // The link has to be removed first, since create_symlink fails on a name that exists. From here
  // the registered path leads to "other", while the checked value was made when it led to
  // "checked".
  fs::remove(link);
  fs::create_symlink(other, link);
  const ChildProcess process = DownloadPluginProcess(program, 1, scratch.Location("inbox"), {});
  // The record is complete only once the child has ended, so a wait that runs out stops the test
  // before the file is read.
  ASSERT_EQ(WaitForObjectChecked(process.ProcessDescriptor(), 10000), kWaitObject0);
  EXPECT_THAT(ReadFile(scratch.Path("record")), testing::StartsWith("program:" + checked + "\n"));
}

TEST(DownloadPluginProcessTest, WritesOneDigestAndOptionalNumbersOrNull) {
  ScratchDirectory scratch;
  const FileLocation file = scratch.Location("args");
  const FileLocation inbox = scratch.Location("in");
  const FileLocation out = scratch.Location("f");
  // Everything up to the digest is the same for all cases: batch 7 becomes the outer "id", the map
  // key 3 the download's "id", and the location paired with the target its "file".
  const std::string head = R"({"id":7,"inbox":")" + Escaped(inbox.Text().StdString()) +
                           R"(","downloads":[{"id":3,"file":")" + Escaped(out.Text().StdString()) +
                           R"(","url":"x:h",)";
  struct Case {
    const char* name;
    T target;
    std::string expected;  // after the head
  };
  // Without a digest the writer still names "sha1", with null. With two digests it writes the
  // first in the target's order, here SHA-256, and drops the other.
  const Case cases[] = {
      {"NoDigest", T::Indexed(1, 1, "x:h"), R"("sha1":null,"size":null}]})"},
      {"FirstDigestOnly",
       T(1, std::nullopt,
         std::vector<OpenSSLHashValue>{HashValueFromHex(kSHA256, kSHA256NID),
                                       HashValueFromHex(kSHA1, kSHA1NID)},
         5, CopiedUString<UTF8>("x:h")),
       R"("sha256":{"algorithm":"sha256","value":")" + kSHA256 + R"("},"size":5}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArgumentsOf(file, 7, inbox, {{3, {c.target, out}}}), head + c.expected);
  }
  // This size is 2^63, one more than the largest signed 64-bit number, 9223372036854775807. It
  // must be refused, not written as a wrapped or negative number.
  const T huge = T::Dynamic(1, HashValueFromHex(kSHA1, kSHA1NID), 9223372036854775808u, "x:h");
  EXPECT_THROW(WriteDownloadPluginArguments(file, 7, inbox, {{3, {huge, out}}}), NumeralTooLarge);
}

TEST(DownloadPluginProcessTest, StartsTheProgramWithItsArgumentFileAndNothingElse) {
  ScratchDirectory scratch;
  // The spaces in the folder and program names would split the path if the start went through a
  // shell or an unquoted command line.
  fs::create_directory(scratch.Path("plug ins"));
  const FileLocation program = scratch.Location("plug ins/child recorder");
  fs::copy_file(CHILD_RECORDER, program.Text().StdString());
  const ScopedEnvironment record{"CHILD_RECORD_FILE", scratch.Path("record")};
  const FileLocation inbox = scratch.Location("inbox");
  const FileLocation out = scratch.Location("ActiveDownloads/dynamic_x");
  const T target = T::Dynamic(4, HashValueFromHex(kSHA256, kSHA256NID), 1048576, "x-test://h/a");

  // Declared outside the block so that the path can still be looked up after the process object,
  // which holds the temporary file, has been destroyed.
  std::string argumentPath;
  {
    const ChildProcess process = DownloadPluginProcess(CheckedPluginProgram::Check(program.Text()),
                                                       12, inbox, {{0, {target, out}}});
    ASSERT_EQ(WaitForObjectChecked(process.ProcessDescriptor(), 10000), kWaitObject0);
    argumentPath = process.TemporaryFile(0)->Text().StdString();
    // The record shows a single argument, no open descriptors beyond the three standard ones, and
    // nothing to read on standard input. A descriptor leaked by the relay would show up in the
    // "fds" line.
    EXPECT_EQ(ReadFile(scratch.Path("record")),
              "program:" + program.Text().StdString() + "\narg:--downloads=" + argumentPath +
                  "\nfds:0,1,2\nstdin:");
    EXPECT_EQ(fs::path(argumentPath).parent_path(), TemporaryDirectory().Text().StdString());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // name begins with this prefix.
    EXPECT_EQ(fs::path(argumentPath).filename().string().rfind("tarvok", 0), 0u);
    // Only the owner may read or write the file, so other accounts can't see the download URLs in
    // it.
    EXPECT_EQ(fs::status(argumentPath).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFile(argumentPath),
              R"({"id":12,"inbox":")" + Escaped(inbox.Text().StdString()) +
                  R"(","downloads":[{"id":0,"file":")" + Escaped(out.Text().StdString()) +
                  R"(","url":"x-test:\u002f\u002fh\u002fa","sha256":{"algorithm":"sha256","value":")" +
                  kSHA256 + R"("},"size":1048576}]})");
  }
  EXPECT_FALSE(fs::exists(argumentPath));

  // A program that cannot start (gone since its check) leaves no argument file behind.
  const CheckedPluginProgram gone = CheckedPluginProgram::Check(program.Text());
  // The check has to come before the removal, otherwise Check itself would throw and the failing
  // start would never be reached.
  fs::remove(program.Text().StdString());
  EXPECT_ANY_THROW(DownloadPluginProcess(gone, 13, inbox, {}));
  // This expects the whole temporary directory to be empty, so a file left there by anything else
  // would fail it too.
  EXPECT_TRUE(fs::is_empty(TemporaryDirectory().Text().StdString()));
}

DownloadPluginMessage Read(const std::string& text) {
  // The reader ends with this call and the text often right after it, yet callers go on using the
  // message, so it must not point into either.
  ConstDataReader reader{UText<UTF8>(text)};
  return ReadDownloadPluginMessage(reader);
}

TEST(DownloadPluginProcessTest, ReadsTheThreeMessageKinds) {
  // The unknown member "extra" must be ignored, not refused.
  const DownloadPluginMessage status = Read(
      R"({"message":"status","id":3,"status":[{"id":0,"success":true,"error":null},)"
      R"({"id":1,"success":false,"error":"E"}],"extra":1})");
  EXPECT_EQ(status.kind, DownloadPluginMessage::kStatus);
  EXPECT_EQ(status.batchID, 3);
  ASSERT_EQ(status.statuses.size(), 2u);
  EXPECT_TRUE(status.statuses[0].success);
  EXPECT_FALSE(status.statuses[0].error.has_value());
  EXPECT_EQ(status.statuses[1].downloadID, 1);
  EXPECT_EQ(status.statuses[1].error, CopiedUString<UTF8>("E"));
  // A null batch id is accepted and read as no batch, whereas leaving "id" out is an error, as the
  // malformed cases show.
  EXPECT_FALSE(Read(R"({"message":"status","id":null,"status":[]})").batchID.has_value());

  const DownloadPluginMessage add =
      Read(R"({"message":"add","protocol":"ftp","location":"/opt/p/"})");
  EXPECT_EQ(add.kind, DownloadPluginMessage::kAdd);
  EXPECT_EQ(add.protocol, CopiedUString<UTF8>("ftp"));
  // The location is normalised on reading: "/opt/p/" loses its trailing slash.
  EXPECT_EQ(add.location->Text(), "/opt/p");
  EXPECT_EQ(Read(R"({"message":"remove","protocol":null})").kind, DownloadPluginMessage::kRemove);
  // Kinds are matched with case, and an unknown one gives kOther instead of an exception.
  EXPECT_EQ(Read(R"({"message":"Remove"})").kind, DownloadPluginMessage::kOther);
}

TEST(DownloadPluginProcessTest, RefusesMalformedMessagesWhole) {
  struct Case {
    const char* text;
    std::function<void(const std::string&)> expect;
  };
  // EXPECT_THROW needs its exception type at compile time, so each case carries a function with
  // the type built in: one for an absent member, one for a member of the wrong type.
  const auto missing = [](const std::string& t) { EXPECT_THROW(Read(t), NoSuchJSONValue); };
  const auto mismatch = [](const std::string& t) { EXPECT_THROW(Read(t), JSONTypeMismatch); };
  // One bad entry is enough to refuse the whole message. Nothing is converted either: the text "1"
  // is no id and the number 1 is no boolean.
  const Case cases[] = {
      {R"({"message":"status","id":1,"status":[{"id":0,"error":null}]})", missing},
      {R"({"message":"status","status":[]})", missing},
      {R"({"message":"add","protocol":"p"})", missing},
      {R"({"nomessage":1})", missing},
      {R"(["message"])", mismatch},
      {R"({"message":"status","id":"1","status":[]})", mismatch},
      {R"({"message":"status","id":1,"status":{}})", mismatch},
      {R"({"message":"status","id":1,"status":[{"id":0,"success":1,"error":null}]})", mismatch},
      {R"({"message":"remove","protocol":3})", mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    c.expect(c.text);
  }
  // The object is never closed, so this fails as JSON before any member can be judged, and the
  // kind of exception is left open.
  EXPECT_ANY_THROW(Read(R"({"message":"status")"));
}

}  // namespace
