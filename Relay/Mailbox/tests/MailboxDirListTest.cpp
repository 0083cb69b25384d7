/*
 * Checks the exact text MailboxDirList writes for a mailbox, since a digest is taken over it and
 * one changed character would alter that digest. Mailbox and Files build the two inputs, a record
 * whose entries refer to files by ID and the table those IDs are looked up in; Listing runs the
 * writer over them and returns the text.
 */
#include "Relay/Mailbox/MailboxDirList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "tests/fakes/LogRecorder.h"

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr Time kTimestamp = 1'594'717'503'000'000;
// Holds only for the version and timestamp that Mailbox sets, with epoch 0. Trailing zeros of a
// version are dropped, so {1, 2, 0, 0} is written as 1,2.
const std::string kHeaders =
    "MIME-Version: 1.0\r\nContent-Type: multipart/x-directory2; boundary=\"beArMO\"\r\nDate: Tue, "
    "14 Jul 2020 09:05:03 +0000\r\nSource-versions: 1,2\r\nActionSiteEpoch: Thu, 01 Jan 1970 "
    "00:00:00 +0000\r\n\r\n";

std::string Listing(const MailboxRecord& mailbox, const MailboxFileTable& files, Time epoch = 0) {
  std::string bytes;
  StringReceiver output(bytes);
  MailboxDirList(output, epoch, mailbox, files);
  return bytes;
}

MailboxRecord Mailbox(std::vector<MailboxComputerFile> entries) {
  MailboxRecord mailbox;
  mailbox.version = {1, 2, 0, 0};
  mailbox.timestamp = kTimestamp;
  mailbox.files = std::move(entries);
  return mailbox;
}

MailboxFileTable Files(std::initializer_list<std::pair<const char*, const char*>> attributes) {
  MailboxFileTable files;
  // Indexing creates file 1 even when no attributes are given.
  files[1].fileID = 1;
  for (const auto& [name, value] : attributes) {
    files[1].attributes.push_back({CopiedUString<UTF8>(name), CopiedUString<UTF8>(value)});
  }
  return files;
}

TEST(MailboxDirListTest, OneFileGivesExactlyTheSignedBytes) {
  EXPECT_EQ(Listing(Mailbox({{1, ""}}), Files({{"Name", "a"}})),
            "MIME-Version: 1.0\r\nContent-Type: multipart/x-directory2; boundary=\"beArMO\"\r\n"
            "Date: Tue, 14 Jul 2020 09:05:03 +0000\r\nSource-versions: 1,2\r\nActionSiteEpoch: "
            "Thu, 01 Jan 1970 00:00:00 +0000\r\n\r\n\r\n--beArMO\r\n\r\nName: a\r\n\r\n\r\n"
            "--beArMO--\r\n");
}

TEST(MailboxDirListTest, PartsFollowTheEntries) {
  struct Case {
    const char* name;
    MailboxRecord mailbox;
    MailboxFileTable files;
    std::string body;
  };
  // A part brings its own leading line break and ends with an empty line, so parts join by plain
  // concatenation.
  const std::string part = "\r\n--beArMO\r\n\r\nName: a\r\n\r\n";
  // An entry's second member is written in base64, so the bytes 1, 2, 3 give AQID; an empty one
  // writes no Encrypted-Data line. A line break inside a value is followed by a tab, which keeps
  // "y" from reading as a header of its own.
  const Case cases[] = {
      {"NoEntries", Mailbox({}), Files({{"Name", "a"}}), "\r\n--beArMO--\r\n"},
      {"EncryptedData", Mailbox({{1, "\x01\x02\x03"}}), Files({{"Name", "a"}}),
       "\r\n--beArMO\r\n\r\nName: a\r\nEncrypted-Data: AQID\r\n\r\n\r\n--beArMO--\r\n"},
      {"ValueWithLineBreak", Mailbox({{1, ""}}), Files({{"Note", "x\r\ny"}, {"Size", "3"}}),
       "\r\n--beArMO\r\n\r\nNote: x\r\n\ty\r\nSize: 3\r\n\r\n\r\n--beArMO--\r\n"},
      {"SameFileTwice", Mailbox({{1, ""}, {1, ""}}), Files({{"Name", "a"}}),
       part + part + "\r\n--beArMO--\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string listing = Listing(c.mailbox, c.files);
    EXPECT_EQ(listing, kHeaders + c.body);
    // Written again, the same bytes: the digest does not change.
    EXPECT_EQ(Listing(c.mailbox, c.files), listing);
  }
}

TEST(MailboxDirListTest, AllZeroVersionAndLaterEpochAreWrittenInTheHeaders) {
  MailboxRecord mailbox = Mailbox({});
  mailbox.version = ManyVersion();
  // The epoch is one second after kTimestamp, 09:05:04 against 09:05:03, so writing the mailbox's
  // date in its place would fail.
  const std::string listing = Listing(mailbox, {}, 1'594'717'504'000'000);
  EXPECT_NE(listing.find("\r\nSource-versions: \r\nActionSiteEpoch: Tue, 14 Jul 2020 09:05:04 "
                         "+0000\r\n\r\n\r\n--beArMO--\r\n"),
            std::string::npos);
}

TEST(MailboxDirListTest, AnEntryMissingFromTheFileTableIsARequirementFailure) {
  LogRecorder log{"critical"};
  std::string bytes;
  StringReceiver output(bytes);
  EXPECT_THROW(MailboxDirList(output, 0, Mailbox({{2, ""}}), Files({{"Name", "a"}})),
               RequirementFailure);
  // Only the start is compared, because a source position follows the colon.
  EXPECT_THAT(log.Lines(), ElementsAre(StartsWith(
                               "critical: REQUIREMENT FAILURE: file != files.end() "
                               "(MailboxDirList.cpp:")));
}

}  // namespace
