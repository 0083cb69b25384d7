#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "Relay/Mailbox/Errors.h"
#include "Relay/Mailbox/MailboxResponseReceiver.h"
#include "Relay/Mailbox/tests/MailboxTestBytes.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"

using namespace std::string_literals;

namespace {

MailboxFileRecord File(std::uint64_t fileID, std::int32_t nid, std::size_t digestBytes,
                       const std::string& name) {
  MailboxFileRecord file;
  file.fileID = fileID;
  file.sha1 = OpenSSLHashValue(UText<UTF8>(std::string_view(std::string(digestBytes, 'd'))), nid);
  file.attributes.push_back({CopiedUString<UTF8>("Name"), CopiedUString<UTF8>(name)});
  file.attributes.push_back({CopiedUString<UTF8>(""), CopiedUString<UTF8>("")});
  return file;
}

MailboxRecord Mailbox(std::uint64_t computerID, const std::string& signature,
                      std::vector<MailboxComputerFile> files) {
  MailboxRecord mailbox;
  mailbox.computerID = computerID;
  mailbox.version = {static_cast<std::uint32_t>(computerID), 0, 7};
  mailbox.timestamp = 1'500'000'000'000'000;
  mailbox.signature = signature;
  mailbox.signatureAlgorithm = 672;
  mailbox.certificate = 3;
  mailbox.files = std::move(files);
  return mailbox;
}

// Fields of every kind and length: both digest forms, texts inside and beyond a string's own
// buffer, empty bytes, several mailboxes listing the files.
MailboxResponse Varied() {
  MailboxResponse response(1'600'000'000'000'000);
  response.files[4] = File(4, 64, 20, "short");
  response.files[9] = File(9, 672, 32, std::string(300, 'n'));
  response.mailboxes.push_back(Mailbox(1, std::string(256, 's'), {{4, ""}, {9, "\x01\x02"}}));
  response.mailboxes.push_back(Mailbox(2, "", {{9, std::string(5000, 'e')}}));
  return response;
}

// Feeds `bytes` in blocks of `block` bytes and ends the stream.
void Feed(MailboxResponseReceiver& receiver, const std::string& bytes, std::size_t block) {
  receiver.Begin();
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    const std::size_t length = std::min(block, bytes.size() - at);
    receiver.Write(bytes.data() + at, bytes.data() + at + length);
  }
  receiver.End();
}

// The state of a field split between blocks (half a digest, a length, a many-version) carries
// over, whatever the blocks.
TEST(MailboxResponseReceiverTest, TheRecordsDoNotDependOnTheBlockSize) {
  const std::string bytes = Written(Varied());
  for (std::size_t block : {1, 2, 3, 7, 1024, 1 << 20}) {
    SCOPED_TRACE(block);
    MailboxResponse read;
    MailboxResponseReceiver receiver(read, UINT64_MAX);
    Feed(receiver, bytes, block);
    EXPECT_EQ(Written(read), bytes);
    EXPECT_EQ(read.mailboxes.at(1).version, (ManyVersion{2, 0, 7}));
  }
}

// The count holds what the records keep: a response is read whole within exactly what it made,
// and fails one byte short of it, before the record that passes is made; a bytes field announced
// beyond what is left fails at its length, before a byte of it is kept.
TEST(MailboxResponseReceiverTest, WhatTheRecordsHoldIsCountedAgainstTheLimit) {
  const std::string bytes = Written(Varied());
  MailboxResponse whole;
  MailboxResponseReceiver unbounded(whole, UINT64_MAX);
  Feed(unbounded, bytes, 4096);
  const std::uint64_t made = unbounded.MadeBytes();
  // The two records and the 5,000 bytes of data are counted, not the few hundred bytes of the rest.
  EXPECT_GT(made, 2 * sizeof(MailboxRecord) + 5000);

  MailboxResponse exact;
  MailboxResponseReceiver fits(exact, made);
  Feed(fits, bytes, 4096);
  EXPECT_EQ(Written(exact), bytes);

  MailboxResponse shortOfIt;
  MailboxResponseReceiver passes(shortOfIt, made - 1);
  EXPECT_THROW(Feed(passes, bytes, 4096), MailboxAnswerTooLarge);
  EXPECT_LE(passes.MadeBytes(), made - 1);

  const std::string announced =
      "\x02\x01"s + U32(0) + U32(1) + U64(1) + "\x00"s + U64(0) + U32(2'000'000);
  MailboxResponse refused;
  MailboxResponseReceiver early(refused, 1'000'000);
  early.Begin();
  try {
    early.Write(announced.data(), announced.data() + announced.size());
    ADD_FAILURE() << "the field was taken";
  } catch (const MailboxAnswerTooLarge& failure) {
    EXPECT_EQ(failure.Message().StdString(),
              "The mailbox answer passed its limit of 1000000 bytes in the records made of it");
  }
  EXPECT_LT(early.MadeBytes(), 1000u);
}

// Mailboxes of 33 bytes on the wire are records of some 600 bytes: an answer of them stops at the
// limit of what they make, long before its bytes on the wire reach it.
TEST(MailboxResponseReceiverTest, ManySmallMailboxesStopAtTheLimitOfWhatTheyMake) {
  const std::string mailbox = U64(1) + "\x00"s + U64(0) + U32(0) + U32(64) + U32(1) + U32(0);
  ASSERT_EQ(mailbox.size(), 33u);
  const std::string head = "\x02\x01"s + U32(0) + U32(0xFFFFFFFF);
  constexpr std::uint64_t kLimit = 1 << 20;
  MailboxResponse read;
  MailboxResponseReceiver receiver(read, kLimit);
  receiver.Begin();
  receiver.Write(head.data(), head.data() + head.size());
  std::uint64_t wire = head.size();
  try {
    for (;;) {
      receiver.Write(mailbox.data(), mailbox.data() + mailbox.size());
      wire += mailbox.size();
    }
  } catch (const MailboxAnswerTooLarge&) {
  }
  EXPECT_LE(receiver.MadeBytes(), kLimit);
  EXPECT_LT(wire, kLimit / 8);
}

// Each attribute's name and value is a copy of its own, however the field was staged: a file of
// 1,000 attributes that hold 1,000 bytes each makes records of at least their 2 MB, which a limit
// of 1 MiB refuses.
TEST(MailboxResponseReceiverTest, EveryAttributeTextCopiedIsCounted) {
  MailboxResponse response(1'600'000'000'000'000);
  MailboxFileRecord& file = response.files[4] = File(4, 64, 20, "f");
  file.attributes.clear();
  for (int index = 0; index < 1000; ++index) {
    file.attributes.push_back(
        {CopiedUString<UTF8>(std::string(1000, static_cast<char>('a' + index % 26))),
         CopiedUString<UTF8>(std::string(1000, 'v'))});
  }
  const std::string bytes = Written(response);

  MailboxResponse whole;
  MailboxResponseReceiver unbounded(whole, UINT64_MAX);
  Feed(unbounded, bytes, 4096);
  EXPECT_GE(unbounded.MadeBytes(), 2'000'000u);

  MailboxResponse read;
  MailboxResponseReceiver bounded(read, 1 << 20);
  EXPECT_THROW(Feed(bounded, bytes, 4096), MailboxAnswerTooLarge);
  EXPECT_LE(bounded.MadeBytes(), 1u << 20);
}

struct AskedCase {
  const char* name;
  MailboxResponse answer;
  // The failure End or Write raises, empty when the answer is taken.
  std::function<void(const std::function<void()>&)> expect;
};

template <class Failure>
std::function<void(const std::function<void()>&)> Raises() {
  return [](const std::function<void()>& read) { EXPECT_THROW(read(), Failure); };
}

std::function<void(const std::function<void()>&)> Taken() {
  return [](const std::function<void()>& read) { EXPECT_NO_THROW(read()); };
}

MailboxResponse With(std::vector<MailboxRecord> mailboxes, std::vector<std::uint64_t> files) {
  MailboxResponse response(1'600'000'000'000'000);
  for (const std::uint64_t file : files) {
    response.files[file] = File(file, 64, 20, "f");
  }
  response.mailboxes = std::move(mailboxes);
  return response;
}

// Only what was asked for is kept: the mailboxes of the asked computers (twice, when the parent
// sends one twice) and the files they list; a mailbox of another computer fails the read as its
// ComputerID arrives, and a file no mailbox lists fails it at the end.
TEST(MailboxResponseReceiverTest, OnlyTheAskedComputersAndTheFilesTheirMailboxesListAreKept) {
  const std::set<std::uint64_t> asked = {1, 2};
  const AskedCase cases[] = {
      {"AskedMailboxesAndTheirFiles", With({Mailbox(1, "", {{4, ""}}), Mailbox(2, "", {})}, {4}),
       Taken()},
      {"AMailboxGivenTwice", With({Mailbox(1, "", {}), Mailbox(1, "", {})}, {}), Taken()},
      {"AnotherComputersMailbox",
       With({Mailbox(1, "", {}), Mailbox(3, std::string(1000, 's'), {{4, ""}})}, {4}),
       Raises<MailboxNotAsked>()},
      {"AFileNoMailboxLists", With({Mailbox(1, "", {{4, ""}})}, {4, 5}),
       Raises<MailboxFileNotListed>()},
      {"FilesWithoutMailboxes", With({}, {4}), Raises<MailboxFileNotListed>()},
  };
  for (const AskedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Written(c.answer);
    MailboxResponse read;
    MailboxResponseReceiver receiver(read, UINT64_MAX, &asked);
    c.expect([&] { Feed(receiver, bytes, 1); });
  }

  // The refusal comes as the other computer's ComputerID arrives, before its mailbox does.
  const std::string bytes = Written(With({Mailbox(3, std::string(1000, 's'), {})}, {}));
  MailboxResponse read;
  MailboxResponseReceiver receiver(read, UINT64_MAX, &asked);
  receiver.Begin();
  const std::size_t throughComputerID = 2 + 8 + 4 + 4 + 8;
  try {
    receiver.Write(bytes.data(), bytes.data() + throughComputerID);
    ADD_FAILURE() << "the mailbox was taken";
  } catch (const MailboxNotAsked& failure) {
    EXPECT_EQ(failure.Message().StdString(),
              "The parent answered with the mailbox of computer 3, which was not asked for");
  }
}

}  // namespace
