/*
 * Pins the binary form of a mailbox response to bytes put together by hand, in both directions.
 * Small builders make the records, and the U32, U64 and Bytes helpers make the bytes expected of
 * them, so a mistake shared by writer and reader still shows. The later tests feed the reader
 * repeated keys, cut bodies, malformed fields and huge counts, and check which failure each
 * raises. VersionsOfMailboxes, which turns mailboxes into the list that is announced, is tested
 * here as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Relay/Mailbox/Errors.h"
#include "Relay/Mailbox/MailboxResponse.h"
#include "Relay/Mailbox/tests/MailboxTestBytes.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "tests/fakes/HeapCount.h"

using namespace std::string_literals;

namespace {

constexpr Time kTimestamp = 1'594'717'503'000'000;
const std::string kSHA1(20, '\xAB');
const std::string kSHA256(32, '\xCD');

// Does not look at whether bytes are left over after the read; the tests that need the whole body
// taken write the result again and compare it with the input.
MailboxResponse ReadBytes(const std::string& bytes) {
  ConstDataReader reader(bytes.data(), bytes.data() + bytes.size());
  return MailboxResponse::Read(reader);
}

// Leaves signatureAlgorithm at its default, which the expected bytes below show as 64. File 5 need
// not be in a response's file table for the body to be read.
MailboxRecord OneMailbox(ManyVersion version = {1, 2}) {
  MailboxRecord mailbox;
  mailbox.computerID = 7;
  mailbox.version = version;
  mailbox.timestamp = kTimestamp;
  mailbox.signature = "sig";
  mailbox.certificate = 3;
  mailbox.files = {{5, "\x01\x02"}};
  return mailbox;
}

// The bytes of OneMailbox with the given version field; `algorithm` is empty in version 1.
std::string OneMailboxBytes(const std::string& version, const std::string& algorithm) {
  // Fields in wire order: computer, version, timestamp, signature, algorithm, certificate 3, a
  // count of one file, then that file's ID and data.
  return U64(7) + version + U64(kTimestamp) + Bytes("sig") + algorithm + U32(3) + U32(1) + U64(5) +
         Bytes("\x01\x02");
}

// The table key and the file's own ID are both 9, and both are written, which is why U64(9) stands
// twice in kFileHead.
MailboxResponse WithFile(std::int32_t nid, const std::string& digest) {
  MailboxResponse response(1'500'000'000'000'000);
  MailboxFileRecord& file = response.files[9];
  file.fileID = 9;
  file.sha1 = OpenSSLHashValue(UText<UTF8>(std::string_view(digest)), nid);
  file.attributes.push_back({CopiedUString<UTF8>("Name"), CopiedUString<UTF8>("a")});
  return response;
}

// The second byte is 00 when an epoch follows and 01 when there is none. The s suffix matters: a
// plain literal turned into a string would end at the zero byte.
const std::string kFileHead = "\x02\x00"s + U64(1'500'000'000'000'000) + U32(1) + U64(9) + U64(9);
// One attribute, then a mailbox count of zero that ends the body.
const std::string kFileTail = U32(1) + Bytes("Name") + Bytes("a") + U32(0);

struct BinaryCase {
  const char* name;
  MailboxResponse response;
  std::string bytes;
};

MailboxResponse Version(ManyVersion version) {
  MailboxResponse response;
  response.mailboxes.push_back(OneMailbox(version));
  return response;
}

TEST(MailboxResponseTest, WritesTheBinaryFormAndReadsItBack) {
  // The count reaches up to the last number that is not zero, so {0, 0, 9} is written as 3
  // followed by 0, 0 and 9, while an all-zero version is the single byte 00.
  std::string thirdOnly = "\x03"s + U32(0) + U32(0) + U32(9);
  const BinaryCase cases[] = {
      {"EmptyVersion2", MailboxResponse(), "\x02\x01"s + U32(0) + U32(0)},
      {"SHA1EntryHasNoMarker", WithFile(64, kSHA1), kFileHead + Bytes(kSHA1) + kFileTail},
      {"SHA256EntryHasMarkerAndNID", WithFile(672, kSHA256),
       kFileHead + U32(0xFFFFFFFF) + Bytes(kSHA256) + U32(672) + kFileTail},
      {"ZeroVersionIsOneByte", Version(ManyVersion()),
       "\x02\x01"s + U32(0) + U32(1) + OneMailboxBytes("\x00"s, U32(64))},
      {"OnlyThirdNumberGivesCountThree", Version({0, 0, 9}),
       "\x02\x01"s + U32(0) + U32(1) + OneMailboxBytes(thirdOnly, U32(64))},
  };
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing is compared with the handmade bytes before reading is tried; a round trip alone
    // would pass if both sides shared the same error.
    EXPECT_EQ(Written(c.response), c.bytes);
    const MailboxResponse read = ReadBytes(c.bytes);
    EXPECT_EQ(Written(read), c.bytes);
    EXPECT_EQ(read.actionSiteEpoch, c.response.actionSiteEpoch);
    ASSERT_EQ(read.mailboxes.size(), c.response.mailboxes.size());
    for (std::size_t index = 0; index < read.mailboxes.size(); ++index) {
      // Every one of the 128 numbers, not only those written.
      EXPECT_EQ(read.mailboxes[index].version, c.response.mailboxes[index].version);
    }
    ASSERT_EQ(read.files.size(), c.response.files.size());
    for (const auto& [key, file] : c.response.files) {
      EXPECT_TRUE(read.files.at(key).sha1 == file.sha1);
      EXPECT_EQ(read.files.at(key).attributes, file.attributes);
    }
  }
}

// A version 1 mailbox has no algorithm field, and reading fills in 64. The response remembers its
// version, so it is written as version 1 again until the field is set to 2, which adds U32(64) to
// each mailbox.
TEST(MailboxResponseTest, AVersion1BodyReadsSHA1AndGainsTheAlgorithmAsVersion2) {
  const std::string v1 = "\x01\x01"s + U32(0) + U32(2) +
                         OneMailboxBytes("\x02"s + U32(1) + U32(2), "") +
                         OneMailboxBytes("\x00"s, "");
  MailboxResponse response = ReadBytes(v1);
  ASSERT_EQ(response.mailboxes.size(), 2u);
  for (const MailboxRecord& mailbox : response.mailboxes) {
    EXPECT_EQ(mailbox.signatureAlgorithm, 64);
    EXPECT_EQ(mailbox.certificate, 3u);
    ASSERT_EQ(mailbox.files.size(), 1u);
    EXPECT_EQ(mailbox.files[0].encryptedData, "\x01\x02");
  }
  EXPECT_EQ(Written(response), v1);
  response.version = 2;
  EXPECT_EQ(Written(response), "\x02\x01"s + U32(0) + U32(2) +
                                   OneMailboxBytes("\x02"s + U32(1) + U32(2), U32(64)) +
                                   OneMailboxBytes("\x00"s, U32(64)));
}

// The body announces two entries under key 9. The second replaces the first as a whole: file ID 10
// and no attributes, with nothing merged from the earlier entry.
TEST(MailboxResponseTest, AKeyGivenTwiceKeepsTheLaterEntry) {
  const std::string entry1 = U64(9) + U64(9) + Bytes(kSHA1) + U32(1) + Bytes("Name") + Bytes("a");
  const std::string entry2 = U64(9) + U64(10) + Bytes(std::string(20, '\x11')) + U32(0);
  const MailboxResponse read = ReadBytes("\x02\x01"s + U32(2) + entry1 + entry2 + U32(0));
  ASSERT_EQ(read.files.size(), 1u);
  const MailboxFileRecord& file = read.files.at(9);
  EXPECT_EQ(file.fileID, 10u);
  EXPECT_EQ(file.sha1.ToHexStdString(), std::string(40, '1'));
  EXPECT_TRUE(file.attributes.empty());
}

// What is announced is what a commit keeps: each computer once, at its last mailbox's version, so
// that a computer given a thousand times turns into one item.
TEST(MailboxResponseTest, TheVersionsOfMailboxesNameEachComputerOnceAtItsLastVersion) {
  std::vector<MailboxRecord> mailboxes;
  for (const auto& [computer, version] : std::vector<std::pair<std::uint64_t, std::uint32_t>>{
           {7, 1}, {8, 1}, {7, 2}, {9, 1}, {7, 3}}) {
    mailboxes.push_back(OneMailbox({version}));
    mailboxes.back().computerID = computer;
  }
  for (std::uint32_t i = 0; i < 1000; ++i) {
    mailboxes.push_back(OneMailbox({i}));
    mailboxes.back().computerID = 10;
  }
  const std::vector<MailboxVersionItem> items = VersionsOfMailboxes(mailboxes);
  ASSERT_EQ(items.size(), 4u);
  // The order follows each computer's last mailbox: 7 comes first in the input, but its last entry
  // stands after 8 and 9, so it lands third.
  const std::pair<std::uint64_t, ManyVersion> expected[] = {
      {8, {1}}, {9, {1}}, {7, {3}}, {10, {999}}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].computerID, expected[i].first);
    EXPECT_TRUE(items[i].version == expected[i].second) << i;
  }
}

TEST(MailboxResponseTest, ABodyCutInsideAnyFieldRaisesNoMoreData) {
  MailboxResponse response = WithFile(672, kSHA256);
  response.mailboxes.push_back(OneMailbox());
  const std::string whole = Written(response);
  // Covers each proper prefix, the empty one included. The SHA-256 entry puts cuts inside the
  // marker and the NID as well, and a cut there must not be taken for a malformed field.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_THROW(ReadBytes(whole.substr(0, length)), NoMoreData);
  }
}

template <class Failure>
void ExpectReadFails(const std::string& bytes) {
  EXPECT_THROW(ReadBytes(bytes), Failure);
}

TEST(MailboxResponseTest, MalformedBodiesRaiseTheirFailures) {
  // Both heads stop just before the field under test: this one before the version, fileHead before
  // the digest.
  const std::string mailboxHead = "\x02\x01"s + U32(0) + U32(1) + U64(7);
  const std::string fileHead = "\x02\x01"s + U32(1) + U64(9) + U64(9);
  {
    SCOPED_TRACE("version 3");
    ExpectReadFails<UnknownMailboxResponseVersion>("\x03\x01"s + U32(0) + U32(0));
  }
  {
    SCOPED_TRACE("version 0");
    ExpectReadFails<UnknownMailboxResponseVersion>("\x00\x01"s + U32(0) + U32(0));
  }
  {
    SCOPED_TRACE("many-version count 129");
    // A version holds 128 numbers. The 600 bytes behind the count are more than the 516 that 129
    // numbers take, so the count itself is refused and not a lack of data.
    ExpectReadFails<RequiredValueWouldOverflow>(mailboxHead + "\x81" + std::string(600, '\0'));
  }
  {
    SCOPED_TRACE("attribute length FF FF FF FF");
    ExpectReadFails<RequiredValueWouldOverflow>(fileHead + Bytes(kSHA1) + U32(1) +
                                                U32(0xFFFFFFFF) + std::string(64, 'x'));
  }
  {
    SCOPED_TRACE("digest length 65");
    // One byte more than 64, the longest digest libcrypto makes.
    ExpectReadFails<FormatError>(fileHead + Bytes(std::string(65, 'x')) + U32(0) + U32(0));
  }
}

// A 14-byte body must not make the reader reserve room for four thousand million mailboxes.
TEST(MailboxResponseTest, AHugeCountFailsWithNoMoreDataAllocatingNoMoreThanTheBody) {
  // The huge count stands in turn for the mailboxes, the file entries and the files of one
  // mailbox, since each of the three is read by a loop that could reserve room ahead.
  for (const std::string& body : {"\x02\x01"s + U32(0) + U32(4'000'000'000u),
                                  "\x02\x01"s + U32(4'000'000'000u) + U64(1),
                                  "\x02\x01"s + U32(0) + U32(1) + U64(7) + "\x00"s + U64(0) +
                                      U32(0) + U32(64) + U32(3) + U32(4'000'000'000u)}) {
    SCOPED_TRACE(body.size());
    const HeapCount made;
    try {
      ReadBytes(body);
      ADD_FAILURE() << "read";
    } catch (const NoMoreData&) {
    } catch (...) {
      ADD_FAILURE() << "another failure";
    }
    EXPECT_LE(made.AllocatedBytes(), body.size());
  }
}

// The file entry has no digest set, so there is no algorithm to write, and Write has to throw
// instead of putting out an entry that could not be read.
TEST(MailboxResponseTest, AFileWithoutAlgorithmCannotBeWritten) {
  MailboxResponse response;
  response.files[1].fileID = 1;
  std::string bytes;
  StringReceiver output(bytes);
  EXPECT_THROW(MailboxResponse::Write(output, response), OpenSSLNoAlgorithm);
}

}  // namespace
