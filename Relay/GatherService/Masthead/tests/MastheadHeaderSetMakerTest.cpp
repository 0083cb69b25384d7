/*
 * Feeds masthead messages through the makers that turn their header lines into a MastheadHeaders,
 * and checks the fields that come out. A helper connects the reader, the MastheadMaker and the
 * MastheadHeaderSetMaker, and lets the body and parts go to receivers that ignore them. The tests
 * cover periods, numbers and texts, the reuse of a header set, the lists a MastheadRecord derives
 * from it, and the content types that are refused. No signature is involved.
 */
#include <gtest/gtest.h>

#include <string>

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/MastheadHeaderSetMaker.h"
#include "Relay/GatherService/Masthead/MastheadMaker.h"
#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/IgnoreMessageReceiver.h"
#include "Shared/Portable/Vantreel/Data/TransferMessage.h"
#include "tests/fakes/Relay/SignedMastheadForTest.h"

namespace {

// The header set of an unsigned masthead message with the header lines.
void ReadHeaders(const std::string& message, MastheadHeaders& headers) {
  // The maker writes into the caller's header set, which must outlive the transfer. The 2 given
  // here is the version that later shows up as supportedVersion.
  MastheadHeaderSetMaker maker(IgnoreDataReceiver::Instance());
  maker.SetOutput(headers, 2);
  IgnoreMessageReceiver parts;
  MastheadMaker masthead(maker, parts);
  ConstDataReader reader(message.data(), message.data() + message.size());
  TransferMessage(reader, masthead);
}

// An exception raised while reading passes through to the test, so a header set is returned only
// for a message that was read to its end.
MastheadHeaders HeadersOf(const std::string& lines) {
  MastheadHeaders headers;
  ReadHeaders(MastheadEntityForTest(lines), headers);
  return headers;
}

TEST(MastheadHeaderSetMakerTest, FieldsReadByTheirKind) {
  const std::string longURL = "http://example.test/" + std::string(280, 'u');
  // The periods are in microseconds: a day is 86,400 seconds, or 86'400'000'000, and half an hour
  // is 1'800'000'000.
  struct Case {
    const char* name;
    std::string lines;
    std::int64_t updateFrequency;
    std::uint32_t serialNumber;
    std::int32_t versionComparison;
  };
  // A value that cannot be used leaves its field as it was: "fortnight" keeps the one-day default,
  // and a serial of "x" after a 7 keeps the 7. The serial 4294967296 is one above the largest
  // 32-bit value, so it is refused and not wrapped to 0. A blank inside a serial is passed over,
  // which makes "12 34" the number 1234. The versions 1, 2 and 3 arrive in versionComparison as
  // the numbers they are, with 0 when the header is absent.
  const Case cases[] = {
      {"no headers: one day", "", 86'400'000'000, 0, 0},
      {"Two Weeks", "x-plomet-site-update-frequency: Two Weeks\r\n", 1'209'600'000'000, 0, 0},
      {"Day", "x-plomet-site-update-frequency: Day\r\n", 86'400'000'000, 0, 0},
      {"half hour", "x-plomet-site-update-frequency: half hour\r\n", 1'800'000'000, 0, 0},
      {"an unknown period", "x-plomet-site-update-frequency: fortnight\r\n", 86'400'000'000, 0, 0},
      {"a period with a trailing blank", "x-plomet-site-update-frequency: week \r\n",
       86'400'000'000, 0, 0},
      {"serial with a blank", "x-plomet-site-serial-number: 12 34\r\n", 86'400'000'000, 1234, 0},
      {"serial with a letter", "x-plomet-site-serial-number: 12a\r\n", 86'400'000'000, 0, 0},
      {"serial beyond 32 bits", "x-plomet-site-serial-number: 4294967296\r\n", 86'400'000'000, 0,
       0},
      {"a bad serial keeps the good one",
       "x-plomet-site-serial-number: 7\r\nx-plomet-site-serial-number: x\r\n", 86'400'000'000, 7,
       0},
      {"version equal", "x-plomet-site-masthead-version: 2\r\n", 86'400'000'000, 0, 2},
      {"version older", "x-plomet-site-masthead-version: 1\r\n", 86'400'000'000, 0, 1},
      {"version newer", "x-plomet-site-masthead-version: 3\r\n", 86'400'000'000, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MastheadHeaders headers = HeadersOf(c.lines);
    EXPECT_EQ(headers.updateFrequency, c.updateFrequency);
    EXPECT_EQ(headers.serialNumber, c.serialNumber);
    EXPECT_EQ(headers.versionComparison, c.versionComparison);
  }
}

TEST(MastheadHeaderSetMakerTest, TextsAreCutToTheirFieldAndTheLastOneWins) {
  // The URL has 20 + 280 = 300 characters, 44 more than its field holds. The client level is cut
  // in the same way, from "9.1.2.3456" to its first 8 characters. Neither is an error.
  const std::string longURL = "http://example.test/" + std::string(280, 'u');
  const MastheadHeaders headers =
      HeadersOf("X-Plomet-Site-Gather-URL: " + longURL +
                "\r\n"
                "x-vyd-minimum-supported-client-level: 9.1.2.3456\r\n"
                "x-plomet-site-name: first\r\n"
                "x-plomet-site-name: second\r\n"
                "x-relevant-when: version of client >= \"9\"\r\n"
                "x-unknown-header: ignored\r\n");
  EXPECT_EQ(headers.gatherURL.Text().StdString(), longURL.substr(0, 256));
  EXPECT_EQ(headers.minimumClientLevel.Text().StdString(), "9.1.2.34");
  EXPECT_EQ(headers.siteName.Text().StdString(), "second");
  EXPECT_EQ(headers.relevance.Text().StdString(), "version of client >= \"9\"");
}

// A header set read over an older one starts from nothing (a reused record keeps no stale field).
TEST(MastheadHeaderSetMakerTest, EveryMessageStartsAFreshHeaderSet) {
  MastheadHeaders headers;
  ReadHeaders(MastheadEntityForTest("x-plomet-site-name: old\r\nx-vyd-require-tls12: 1\r\n"
                                    "x-vyd-action-lock-omit-site: A\r\n"),
              headers);
  // The second message sets only the serial number, so the site name, the TLS flag and the omitted
  // site of the first message would still be there if the set were not cleared.
  ReadHeaders(MastheadEntityForTest("x-plomet-site-serial-number: 5\r\n"), headers);
  EXPECT_TRUE(headers.siteName.IsEmpty());
  EXPECT_EQ(headers.requireTLS12, 0u);
  EXPECT_TRUE(headers.actionLockOmitSite.IsEmpty());
  EXPECT_EQ(headers.serialNumber, 5u);
  EXPECT_EQ(headers.supportedVersion, 2);
}

TEST(MastheadRecordTest, OmitSitesAndDigestLists) {
  MastheadRecord record;
  record.headers = HeadersOf(
      "x-vyd-action-lock-omit-site: A\r\nx-vyd-action-lock-omit-site: B\r\n"
      "x-vyd-action-lock-omit-site: C\r\n"
      "x-plomet-site-download-hash-algorithms:  sha256 ; sha1 \r\n"
      "x-plomet-site-signature-hash-algorithms: sha256\r\n");
  // After three headers only A and B are in the list, and the latest value, C, waits in its own
  // field. FinishOmitSiteList moves it into the count, so the list is complete only after that
  // call. The second call still gives 3, so calling it again does not add C twice.
  ASSERT_EQ(record.headers.actionLockOmitSites.size(), 2u);
  EXPECT_EQ(record.headers.actionLockOmitSite.Text().StdString(), "C");
  EXPECT_EQ(record.FinishOmitSiteList(), 3u);
  EXPECT_EQ(record.FinishOmitSiteList(), 3u);
  EXPECT_EQ(record.OmitSiteValue(0).StdString(), "A");
  EXPECT_EQ(record.OmitSiteValue(2).StdString(), "C");

  // The text is split at the semicolon and the blanks around each name are dropped.
  const DigestAlgorithmList download = record.DownloadHashAlgorithms();
  ASSERT_EQ(download.size(), 2u);
  EXPECT_EQ(download[0].Text().StdString(), "sha256");
  EXPECT_EQ(download[1].Text().StdString(), "sha1");
  EXPECT_FALSE(record.DownloadAlgorithmsLackSHA1());
  EXPECT_TRUE(record.SignatureAlgorithmsLackSHA1());
  // Parsed once: the raw text is gone and the cached list stays.
  EXPECT_TRUE(record.headers.signatureHashAlgorithmsText.empty());
  EXPECT_EQ(record.SignatureHashAlgorithms().size(), 1u);

  // Without the headers a record falls back to a default list of two algorithms, the first of them
  // sha256. The signature list counts as having SHA1 then, unlike the explicit "sha256" above.
  MastheadRecord absent;
  ASSERT_EQ(absent.DownloadHashAlgorithms().size(), 2u);
  EXPECT_EQ(absent.DownloadHashAlgorithms()[0].Text().StdString(), "sha256");
  EXPECT_FALSE(absent.SignatureAlgorithmsLackSHA1());
}

// The type is compared without regard to letter case. A different application type, a multipart,
// plain text and a message with no Content-Type at all are refused with the same exception.
TEST(MastheadMakerTest, OnlyAMastheadTypeIsAMasthead) {
  MastheadHeaders headers;
  EXPECT_NO_THROW(ReadHeaders(
      MastheadEntityForTest("", kTestParts, "APPLICATION/X-PLOMET-SITE-MASTHEAD"), headers));
  const std::string refused[] = {
      "Content-Type: multipart/related; boundary=\"inner\"\r\n\r\n" + kTestParts,
      MastheadEntityForTest("", kTestParts, "application/x-other"),
      "Content-Type: text/plain\r\n\r\nhello",
      "x-plomet-site-name: no content type\r\n\r\nhello",
  };
  for (const std::string& message : refused) {
    SCOPED_TRACE(message);
    EXPECT_THROW(ReadHeaders(message, headers), NotAMasthead);
  }
}

}  // namespace
