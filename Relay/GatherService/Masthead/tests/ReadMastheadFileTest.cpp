/*
 * Exercises ReadMastheadFile from end to end: each test composes a signed message, writes it to a
 * scratch file and reads it into a MastheadRecord. The accepted messages show which headers and
 * parts end up in the record and where the parts lie in the file. The refused ones show which
 * error is raised and that the record keeps its earlier contents.
 */
#include <gtest/gtest.h>

#include <string>

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Relay/GatherService/Masthead/MastheadSignaturePolicy.h"
#include "Relay/GatherService/Masthead/ReadMastheadFile.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "tests/fakes/Relay/SignedMastheadForTest.h"

namespace {

// Holds what the reads of one test share: the scratch file, overwritten by each Read, and the
// revocation store. The record belongs to the test, so several reads can go into the same one.
class ReadMastheadFileTest : public WithMastheadAnchors {
 protected:
  // Reads the message written to a file into `record` with kinds 6.
  void Read(const std::string& message, MastheadRecord& record) {
    WriteFile(scratch_.Path("masthead.apmm"), message);
    ReadMastheadFile(record, scratch_.Location("masthead.apmm"), kActionSiteMastheadKinds,
                     revocations_);
  }

  // The bytes of a range of the last file read.
  std::string Bytes(const std::string& message, MastheadPartLocations::Range range) {
    // The range is half open and counts from the start of the whole file, so begin 10 and end 14
    // give the four bytes 10 to 13. The message passed must be the one the record was read from.
    return message.substr(range.begin, range.end - range.begin);
  }

  RevocationStore revocations_;
};

// The serial number comes from the header added here, while the description and the operator come
// from the parts the helper supplies by default.
TEST_F(ReadMastheadFileTest, FillsTheRecordFromAnAcceptedMasthead) {
  const std::string message =
      SiteMastheadForTest(MastheadEntityForTest(ActionSiteHeadersForTest() +
                                                "x-plomet-site-serial-number: 42\r\n"));
  MastheadRecord record;
  Read(message, record);
  EXPECT_EQ(record.headers.gatherURL.Text().StdString(), kTestGatherURL);
  EXPECT_EQ(record.headers.serialNumber, 42u);
  EXPECT_EQ(record.headers.supportedVersion, 2);
  EXPECT_EQ(record.description.Text().StdString(), "The test site.");
  ASSERT_EQ(record.operators.size(), 1u);
  EXPECT_EQ(record.operators[0].commonName.Text().StdString(), "Admin");
  EXPECT_EQ(record.Signatures().AcceptedChainCount(), 1u);
  // A copy keeps what trusts it.
  const MastheadRecord copy(record);
  EXPECT_EQ(copy.Signatures().AcceptedChainCount(), 1u);
  EXPECT_EQ(copy.headers.gatherURL.Text().StdString(), kTestGatherURL);
}

TEST_F(ReadMastheadFileTest, LocatesEachPartByTypeAndContentID) {
  // Two parts compete for the description, and the later one wins although it has no Content-Type,
  // which MIME takes as text/plain. Two parts also share the operator list's Content-ID in
  // different case: the image becomes the picture and the text becomes the list, so type and ID
  // are weighed together. The last part matches no location.
  const std::string parts =
      "--inner\r\nContent-Type: text/plain\r\n\r\nfirst description\r\n"
      "--inner\r\nContent-Type: image/x-bmp\r\nContent-ID: Operator-List\r\n\r\nBM-picture\r\n"
      "--inner\r\n\r\nsecond description\r\n"
      "--inner\r\nContent-Type: text/plain\r\nContent-ID: OPERATOR-list\r\n\r\nversion=2\r\n"
      ":seq=3:cn=Op:type=t:dbname=D:actions=Enable\r\n\r\n"
      "--inner\r\nContent-Type: text/plain\r\nContent-ID: encryption-certificate\r\n\r\n"
      "-----BEGIN CERTIFICATE-----\r\n"
      "--inner\r\nContent-Type: application/octet-stream\r\n\r\nno trace\r\n"
      "--inner--\r\n";
  const std::string message =
      SiteMastheadForTest(MastheadEntityForTest(ActionSiteHeadersForTest(), parts));
  MastheadRecord record;
  Read(message, record);
  const MastheadPartLocations& at = record.partLocations;
  // The line break before the next boundary belongs to the boundary, so it is not in the range.
  EXPECT_EQ(Bytes(message, at.picture), "BM-picture");
  EXPECT_EQ(Bytes(message, at.description), "second description");
  EXPECT_EQ(record.description.Text().StdString(), "second description");
  EXPECT_EQ(Bytes(message, at.encryptionCertificate), "-----BEGIN CERTIFICATE-----");
  ASSERT_EQ(record.operators.size(), 1u);
  EXPECT_EQ(record.operators[0].sequence, 3);
}

// A masthead signed twice reads like its inner message: the headers of the outer content do not
// count, and the parts are located in the file.
TEST_F(ReadMastheadFileTest, AMastheadSignedTwiceReadsTheInnerMessage) {
  // The inner message is a complete signed masthead with serial number 9, which then serves as the
  // content of a second signature.
  const std::string inner = WithCRLFForTest(SiteMastheadForTest(
      MastheadEntityForTest(ActionSiteHeadersForTest() + "x-plomet-site-serial-number: 9\r\n")));
  // No blank line follows these two headers, so they join the inner message's own headers in one
  // block. Serial number 1 and the bbs value would show up in the record if that block were read
  // as the masthead's.
  const std::string message = SiteMastheadForTest("x-plomet-site-serial-number: 1\r\n"
                                                  "x-plomet-site-bbs: outer\r\n" +
                                                  inner);
  MastheadRecord record;
  Read(message, record);
  EXPECT_EQ(record.headers.serialNumber, 9u);
  EXPECT_TRUE(record.headers.siteBBS.IsEmpty());
  // The range is applied to the outer message, which proves that it counts from the start of the
  // file and not of the inner message.
  EXPECT_EQ(Bytes(message, record.partLocations.description), "The test site.");
  EXPECT_EQ(record.operators.size(), 1u);
}

// A refused reading leaves the caller's record as it was: nothing of a masthead that failed its
// check may reach the holder of the record.
TEST_F(ReadMastheadFileTest, ARefusedMastheadLeavesTheRecordAsItWas) {
  // The first read must succeed, so that the record holds known values, serial number 1 among
  // them, for the refused reads to leave alone.
  MastheadRecord record;
  Read(SiteMastheadForTest(MastheadEntityForTest(ActionSiteHeadersForTest() +
                                                 "x-plomet-site-serial-number: 1\r\n")),
       record);
  const TestPKI& pki = TestPKI::Instance();
  // Signed by a stranger outside the roots, claiming another gather URL.
  const std::string stranger = SignedMastheadForTest(
      MastheadEntityForTest(ActionSiteHeadersForTest("http://127.0.0.1/other") +
                            "x-plomet-site-serial-number: 2\r\n"),
      pki.Stranger(), {});
  // The stranger's message is well formed and differs in both serial number and gather URL, so a
  // field copied before the signature check would be noticed below.
  EXPECT_THROW(Read(stranger, record), NoAuthorizedSignature);
  EXPECT_EQ(record.headers.serialNumber, 1u);
  EXPECT_EQ(record.headers.gatherURL.Text().StdString(), kTestGatherURL);
  EXPECT_EQ(record.Signatures().AcceptedChainCount(), 1u);

  // The two refusals differ in depth: this text has no signature at all, while the next is
  // properly signed but its content is not a masthead.
  EXPECT_THROW(Read("Content-Type: text/plain\r\n\r\nhello", record), NotASignedMessage);
  EXPECT_THROW(Read(SiteMastheadForTest("Content-Type: text/plain\r\n\r\nhello"), record),
               NotAMasthead);
  // Calls the reader directly, because Read would first write the file that has to be absent.
  EXPECT_THROW(ReadMastheadFile(record, scratch_.Location("missing.apmm"), 6, revocations_),
               std::exception);
  EXPECT_EQ(record.headers.serialNumber, 1u);
}

}  // namespace
