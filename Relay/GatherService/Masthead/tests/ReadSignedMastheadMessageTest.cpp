/*
 * Checks the readers that answer from a masthead without verifying its signature. ReadFlag runs
 * the flag reader over text in memory, and the last test asks the same question through the
 * configured client folder. Between them they settle which header counts, which values mean yes,
 * and when a missing answer is false or an exception.
 */
#include "Relay/GatherService/Masthead/ReadSignedMastheadMessage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Relay/GatherService/Masthead/Errors.h"
#include "Relay/GatherService/Masthead/MastheadState.h"
#include "Relay/GatherService/Masthead/tests/MastheadTestSupport.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// Each call gets a reader of its own, which starts at the beginning of the message.
bool ReadFlag(const std::string& message) {
  ConstDataReader reader{UText<UTF8>(message)};
  return ReadMastheadFlagUnverified(reader);
}

// Only the signed content's own header counts, as a decimal number that is not 0; the outer
// message's headers, the parts' and the body's never do (the fixture's part says 1 throughout).
TEST(ReadSignedMastheadMessageTest, TheUnverifiedFIPSFlagIsTheSignedContentsDecimal) {
  // The two header strings go to different levels of the message: contentHeaders into the signed
  // content and outerHeaders above it. A row that expects false therefore also shows that the 1 in
  // the fixture's inner part was passed over.
  const struct {
    const char* name;
    std::string contentHeaders;
    std::string outerHeaders;
    bool asksForFIPS;
  } cases[] = {
      {"one", "x-vyd-require-fips-cryptography: 1\r\n", "", true},
      {"zero", "x-vyd-require-fips-cryptography: 0\r\n", "", false},
      {"absent (the parts and the body say 1)", "x-other: 1\r\n", "", false},
      {"a letter makes it no number", "x-vyd-require-fips-cryptography: 1x\r\n", "", false},
      {"beyond 32 bits is no number", "x-vyd-require-fips-cryptography: 4294967296\r\n", "", false},
      {"the largest number", "x-vyd-require-fips-cryptography: 4294967295\r\n", "", true},
      {"empty value", "x-vyd-require-fips-cryptography:\r\n", "", false},
      {"the name in capitals", "X-VYD-Require-FIPS-Cryptography: 1\r\n", "", true},
      {"the outer message's header does not count", "", "x-vyd-require-fips-cryptography: 1\r\n",
       false},
      {"a later 0 replaces it",
       "x-vyd-require-fips-cryptography: 1\r\nx-vyd-require-fips-cryptography: 0\r\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The numeric limit lies between two rows: 4294967295 is the largest 32-bit value and answers
    // true, while 4294967296 is one too many and answers false instead of wrapping or raising.
    EXPECT_EQ(ReadFlag(Masthead(c.contentHeaders, c.outerHeaders)), c.asksForFIPS);
  }
}

// A message that is not multipart/signed raises even when its top headers ask for FIPS mode, so a
// caller can tell it from a masthead that answers no. Empty text is refused in the same way.
TEST(ReadSignedMastheadMessageTest, AnUnverifiedReadOfAMessageThatIsNotSignedRaises) {
  EXPECT_THROW(ReadFlag("Content-Type: multipart/related; boundary=inner\r\n"
                        "x-vyd-require-fips-cryptography: 1\r\n\r\n--inner\r\n\r\n--inner--\r\n"),
               NotASignedMessage);
  EXPECT_THROW(ReadFlag(""), NotASignedMessage);
  CopiedUString<UTF8> pmf;
  CopiedUString<UTF8> report;
  ConstDataReader reader{UText<UTF8>("Content-Type: text/plain\r\n\r\nx-vyd-pmf-charset: x\r\n")};
  // The reader for the two character sets applies the same condition, even though the body here
  // holds a line that looks like its header.
  EXPECT_THROW(ReadMastheadEncodingUnverified(reader, pmf, report), NotASignedMessage);
}

// The start-up's question: no masthead file, no FIPS; the file's header decides otherwise; without
// the client's storage path the masthead cannot be found.
TEST(ReadSignedMastheadMessageTest, TheStartUpFIPSQuestionReadsTheActionSiteFileWhenItExists) {
  // This directory is the state root, so the relative storage path "client" written next is
  // resolved beneath it.
  const ScratchDirectory scratch;
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", "client"));
  // The storage path is configured but its folder does not exist yet, which counts as having no
  // masthead and not as an error.
  EXPECT_FALSE(ActionSiteMastheadRequiresFIPS());
  std::filesystem::create_directories(scratch.Path("client"));
  WriteFile(scratch.Path("client/ActionSite.apmm"),
            Masthead("x-vyd-require-fips-cryptography: 1\r\n"));
  // The fixture's signature is mere filler text, so this answer can only come from a read that
  // does not verify it.
  EXPECT_TRUE(ActionSiteMastheadRequiresFIPS());
  ASSERT_TRUE(WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions",
                                       "StoragePath", ""));
  // The file from the step above is still on disk; it is the emptied setting alone that turns the
  // answer into an exception.
  EXPECT_THROW(ActionSiteMastheadRequiresFIPS(), UnknownMastheadLocation);
}

}  // namespace
