/*
 * Checks how the blocks of a file list become entries: transforms, digests, numbers, names,
 * character sets, and what is dropped or refused. Most tests build a block from header fields,
 * wrap it in a list document and compare the entry read back. Two outcomes for bad input are kept
 * apart: some values raise and fail the whole read, while other blocks are dropped with a log line
 * and reading goes on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/FileLists/Errors.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHashes.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileTransform.h"
#include "tests/fakes/FileLists/FileListTestSupport.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/LogRecorder.h"

namespace {

using namespace std::string_literals;

const std::string kSHA1A = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSHA1B = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const std::string kSHA256X = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kSHA256Y = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// SetUp runs before each test of this fixture, so OpenSSL is started before a digest name or a
// cipher length is asked of it.
class FileListEntryTest : public testing::Test {
 protected:
  void SetUp() override { StartOpenSSLForTest(); }
};

// The entries of a list (sources 9,9,9, so that versions up to those are kept) that keeps every
// kind.
STDFileList ReadEntries(const std::vector<std::string>& blocks) {
  return ReadDocument(ListDocument({{"source-versions", "9,9,9"}}, blocks), 0, false);
}

// The one entry of a list of one block.
FileListEntry ReadEntry(const std::string& block) {
  const STDFileList list = ReadEntries({block});
  EXPECT_EQ(list.Entries().size(), 1u);
  // EXPECT_EQ records a failure without leaving the function, so an empty list must not be indexed
  // here.
  return list.Entries().empty() ? FileListEntry() : list.Entries()[0];
}

// Reading the blocks raises E, whole or one byte per write.
template <class E>
void ExpectEntryFailure(const std::string& block) {
  const std::string document = ListDocument({{"source-versions", "9"}}, {block});
  // Size 1 splits every header name and value across writes, while document.size() delivers all in
  // one write. Each round gets a fresh list, so the first failure cannot affect the second.
  for (std::size_t size : {std::size_t{1}, document.size()}) {
    SCOPED_TRACE("block " + std::to_string(size));
    STDFileList list(false);
    EXPECT_THROW(ReadInBlocks(document, size, list), E);
  }
}

TEST_F(FileListEntryTest, ParsesAgentTransforms) {
  // The first 16 bytes, with small letters, are the vector, and the 32 with capitals are the key,
  // so a split at the wrong place would change both expected values.
  const std::string key48 =
      "0123456789abcdef"
      "0123456789ABCDEF0123456789ABCDEF";
  // The s suffix keeps the leading zero byte, at which a conversion from a plain literal would
  // stop. The first case has 47 bytes after the type, one too few. The two cases that end in
  // "ignored" show that surplus bytes raise nothing.
  const struct {
    std::string bytes;
    const char* failure;  // the message after "Invalid agent-transform ", or none
    std::uint32_t type;
  } cases[] = {
      {"\x00\x02"s + key48.substr(0, 47), "(encryption key size is too short)", 0},
      {"\x01\x02"s, "(incompatible version)", 0},
      {"", "(incompatible version)", 0},
      {"\x00"s, "(type is missing)", 0},
      {"\x00\x07"s, "(unknown type)", 0},
      {"\x00\x00"s, nullptr, 0},
      {"\x00\x01"s + "ignored", nullptr, 1},
      {"\x00\x02"s + key48 + "ignored", nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HexEncode(c.bytes));
    if (c.failure != nullptr) {
      // The message is compared as well as the type, which EXPECT_THROW alone would not do.
      // ADD_FAILURE is reached only when nothing was thrown.
      try {
        ParseSTDFileTransform(c.bytes);
        ADD_FAILURE() << "no failure";
      } catch (const InvalidSTDFileTransform& failure) {
        EXPECT_EQ(failure.Message(), UText<UTF8>("Invalid agent-transform "s + c.failure));
      }
      continue;
    }
    const STDFileTransform transform = ParseSTDFileTransform(c.bytes);
    EXPECT_EQ(transform.type, c.type);
    EXPECT_EQ(transform.initializationVector, c.type == 2 ? key48.substr(0, 16) : "");
    EXPECT_EQ(transform.key, c.type == 2 ? key48.substr(16) : "");
  }
}

// "encrypted-data" is kept only without a transform; a transform brings the agent fields.
TEST_F(FileListEntryTest, ReadsTheAgentFieldsOnlyWithATransform) {
  // Vector and key are filled with the same letter, so the key expected below is simply 32 of
  // them; ParsesAgentTransforms checks where the split falls.
  const std::string key48(48, 'k');
  const FileListEntry transformed =
      ReadEntry(FileEntry("t.txt", {{"encrypted-data", Base64Encode("secret")},
                                    {"agent-transform", Base64Encode("\x00\x02"s + key48)},
                                    {"agent-size", "77"},
                                    {"agent-sha1", kSHA1A},
                                    {"agent-hashinfo", "sha256," + kSHA256X}}));
  EXPECT_EQ(transformed.transform.type, 2u);
  EXPECT_EQ(transformed.transform.key, key48.substr(16));
  EXPECT_EQ(transformed.encryptedData, "");
  EXPECT_EQ(transformed.agentSize, 77u);
  // The number before each colon tells the algorithm: 672 for SHA-256 and 64 for SHA-1.
  // "agent-sha1" stands first in the block, yet its digest is expected after the one from
  // "agent-hashinfo".
  EXPECT_EQ(Hex(transformed.agentDigests), " 672:" + kSHA256X + " 64:" + kSHA1A);

  // The same "encrypted-data" now has no transform beside it, so it is decoded and kept, while
  // "agent-size" is ignored and stays 0.
  const FileListEntry plain = ReadEntry(
      FileEntry("p.txt", {{"encrypted-data", Base64Encode("secret")}, {"agent-size", "77"}}));
  EXPECT_EQ(plain.encryptedData, "secret");
  EXPECT_EQ(plain.agentSize, 0u);
  EXPECT_EQ(plain.transform.type, 0u);

  // An unknown transform type fails the whole read; the entry is not just dropped.
  ExpectEntryFailure<InvalidSTDFileTransform>(
      FileEntry("x.txt", {{"agent-transform", Base64Encode("\x00\x07"s)}}));
}

// A Base64 value longer than its 256-byte field is cut there, however its bytes arrive.
TEST_F(FileListEntryTest, CutsALongBase64Value) {
  std::string data(400, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Since 7 and 256 share no factor, the first 256 bytes are all different, so a lost or swapped
    // piece would show in the comparison.
    data[i] = static_cast<char>(i * 7);
  }
  const FileListEntry entry =
      ReadEntry(FileEntry("e.txt", {{"encrypted-data", Base64Encode(data)}}));
  // 85 Base64 groups give 255 bytes, so the cut at 256 falls inside the 86th group, after its
  // first byte.
  EXPECT_EQ(entry.encryptedData, data.substr(0, 256));
}

// For one algorithm the first "hashinfo" wins, and it also wins over a "sha1" header on either
// side of it. Spellings such as "SHA-1" and "sha1" count as one algorithm. An unknown algorithm
// leaves no digest and raises nothing, and the two-byte "md5,00ff" is kept as given.
TEST_F(FileListEntryTest, KeepsOneDigestPerAlgorithm) {
  const struct {
    const char* name;
    Fields fields;
    std::string digests;
  } cases[] = {
      {"sha1 before hashinfo", {{"sha1", kSHA1A}, {"hashinfo", "sha1," + kSHA1B}}, " 64:" + kSHA1B},
      {"hashinfo before sha1",
       {{"hashinfo", "SHA-1," + kSHA1B}, {"sha1", kSHA1A}},
       " 64:" + kSHA1B},
      {"the hash alias", {{"hash", kSHA1A}}, " 64:" + kSHA1A},
      {"two sha-256",
       {{"hashinfo", "sha-256," + kSHA256X}, {"hashinfo", "sha256," + kSHA256Y}},
       " 672:" + kSHA256X},
      {"an unknown algorithm", {{"hashinfo", "whirlpool,00"}}, ""},
      {"blanks around the pieces",
       {{"hashinfo", "sha256 , " + kSHA256X + " "}},
       " 672:" + kSHA256X},
      {"order of arrival", {{"hashinfo", "md5,00ff"}, {"sha1", kSHA1A}}, " 4:00ff 64:" + kSHA1A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(ReadEntry(FileEntry("h.txt", c.fields)).digests), c.digests);
  }
  // A "hashinfo" needs exactly two pieces around one comma: "sha1" has one and "sha1,00,11" has
  // three, so both raise.
  ExpectEntryFailure<BadHashInfo>(FileEntry("h.txt", {{"hashinfo", "sha1"}}));
  ExpectEntryFailure<BadHashInfo>(FileEntry("h.txt", {{"hashinfo", "sha1,00,11"}}));
  // A character that is not a hex digit raises in both headers, so a damaged digest fails the
  // read.
  ExpectEntryFailure<InvalidHexDigit>(FileEntry("h.txt", {{"hashinfo", "sha1,0g"}}));
  ExpectEntryFailure<InvalidHexDigit>(FileEntry("h.txt", {{"sha1", "xyz"}}));
}

// Blanks inside a number are skipped, so "12 345" gives 12345. A size with a letter in it changes
// nothing: "9x" leaves the earlier 12345, and "1a" on its own leaves 0. A blank line ends the
// block, so the second type does not replace "FILE".
TEST_F(FileListEntryTest, ReadsNumbersVersionsAndTexts) {
  const FileListEntry entry =
      ReadEntry(FileEntry("n.txt", {{"size", "12 345"},
                                    {"size", "9x"},
                                    {"creation-versions", "1, 2"},
                                    {"haurlname", "mirror"},
                                    {"unknown", "ignored"}}) +
                "\r\ntype: NONCLIENTFILE\r\n");  // after the blank line: ignored
  EXPECT_EQ(entry.kind.Text(), UText<UTF8>("FILE"));
  EXPECT_EQ(entry.size, 12345u);
  EXPECT_EQ(entry.creationVersions, (ManyVersion{1, 2}));
  // The test passes only "creation-versions"; the modification versions are expected to take the
  // same value.
  EXPECT_EQ(entry.modificationVersions, (ManyVersion{1, 2}));
  EXPECT_EQ(entry.haURLName.Text(), UText<UTF8>("mirror"));
  EXPECT_EQ(ReadEntry(FileEntry("s.txt", {{"size", "1a"}})).size, 0u);
}

// Names are percent-decoded before they are split, so "%2F" separates like a slash, and so does a
// backslash. Only NONCLIENTFILEPATH keeps the directory; the other kinds keep just the last piece.
// In the fifth case "a", "b", ".", "..", "c", an empty piece and "d" reduce to "a/c/d/", because
// ".." removes "b". A ".." with nothing before it disappears.
TEST_F(FileListEntryTest, SplitsNamesIntoDirectoryAndFileName) {
  const struct {
    const char* kind;
    const char* name;
    const char* utf8Name;
    const char* directory;
    const char* file;
  } cases[] = {
      {"NONCLIENTFILEPATH", "x", "dir%2Ffile.txt", "dir/", "file.txt"},
      {"FILE", "x", "dir%2Ffile.txt", "", "file.txt"},
      {"NONCLIENTFILE", "dir/file.txt", "", "", "file.txt"},
      {"NONCLIENTFILEPATH", "x", "..%2F..%2Fx%2Ff", "x/", "f"},
      {"NONCLIENTFILEPATH", "a\\b/./%2E%2E/c//d%5Ce.txt", "", "a/c/d/", "e.txt"},
      {"NONCLIENTFILEPATH", "../f", "", "", "f"},
      {"FILE", "x", "%C3%A9t%C3%A9.txt", "", "\xC3\xA9t\xC3\xA9.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.utf8Name);
    Fields fields = {
        {"type", c.kind}, {"url", "http://s/f"}, {"name", c.name}, {"modified", kModified}};
    // An empty utf8Name leaves the header out, so "name" is used; in the other cases "utf8name"
    // wins over the "x" in "name".
    if (*c.utf8Name != '\0') {
      fields.emplace_back("utf8name", c.utf8Name);
    }
    const FileListEntry entry = ReadEntry(HeaderLines(fields));
    EXPECT_EQ(entry.directoryPath.Text(), UText<UTF8>(c.directory));
    EXPECT_EQ(entry.fileName.Text(), UText<UTF8>(c.file));
  }
  // The plain name is a harmless "x", so a refusal can come only from the "utf8name" under test.
  const auto named = [](const char* kind, const char* name) {
    return HeaderLines({{"type", kind},
                        {"url", "http://s/f"},
                        {"name", "x"},
                        {"utf8name", name},
                        {"modified", kModified}});
  };
  // The file layer's failures, in the expected forms a peer's list raises.
  ExpectEntryFailure<IllegalListedFileName>(named("FILE", "foo%00.txt"));
  // "%3A" decodes to a colon, which is refused in a file name and, in the next case, in a
  // directory piece too.
  ExpectEntryFailure<IllegalListedFileName>(named("FILE", "a%3Ab"));
  ExpectEntryFailure<IllegalListedFileName>(named("NONCLIENTFILEPATH", "d%3Ax/f"));
  ExpectEntryFailure<IllegalListedFileName>(named("NONCLIENTFILEPATH", "..%2Fdir%2Ffile*txt"));
  // Dots are resolved in the directory part, but a last piece of "." or ".." would leave no real
  // file name, so it raises.
  ExpectEntryFailure<IllegalListedFileNameReserved>(named("FILE", "."));
  ExpectEntryFailure<IllegalListedFileNameReserved>(named("FILE", "dir/.."));
}

// An entry that cannot be made is dropped with a line that says why; the rest of the list is read.
TEST_F(FileListEntryTest, DropsEntriesThatCannotBeMadeAndSaysWhy) {
  // Under US-ASCII the byte E9 has no meaning, which is what makes the "caf%E9" name and URL fail
  // to convert.
  const ContentCharsetScope ascii("US-ASCII");
  const LogRecorder log{kCriticalChannel};
  // Good entries stand at both ends, so finding "z.txt" in the result proves that reading went on
  // after every drop. Each block between them has one defect of its own.
  const STDFileList list = ReadEntries({
      FileEntry("a.txt"),
      HeaderLines({{"type", "FILE"}, {"url", "http://s/m"}, {"name", "m.txt"}}),
      FileEntry("sub/"),
      HeaderLines({{"type", "FILE"},
                   {"url", "http://s/c"},
                   {"name", "caf%E9.txt"},
                   {"modified", kModified}}),
      HeaderLines({{"url", "http://s/t"}, {"name", "t.txt"}, {"modified", kModified}}),
      HeaderLines({{"type", "FILE"}, {"name", "u.txt"}, {"modified", kModified}}),
      HeaderLines({{"type", "FILE"},
                   {"utf8url", "http://s/n"},
                   {"utf8name", "n.txt"},
                   {"modified", kModified}}),
      HeaderLines(
          {{"type", "FILE"}, {"url", "http://s:x/p"}, {"name", "p.txt"}, {"modified", kModified}}),
      HeaderLines({{"type", "FILE"},
                   {"url", "http://s/caf%E9"},
                   {"name", "q.txt"},
                   {"modified", kModified}}),
      FileEntry("z.txt"),
  });
  EXPECT_EQ(Names(list), "a.txt z.txt");
  // Lines follow the order of the blocks and show the name still encoded, as in "caf%E9.txt". A
  // "utf8name" does not make up for a missing "name": that block is dropped, though its log line
  // can still say "n.txt".
  const std::vector<std::string> once = {
      "File list entry dropped: no modification time: m.txt",
      "File list entry dropped: no file name: sub/",
      "File list entry dropped: name not in the content-file character set: caf%E9.txt",
      "File list entry dropped: no type: t.txt",
      "File list entry dropped: no URL: u.txt",
      "File list entry dropped: no name: n.txt",
      "File list entry dropped: URL cannot be re-encoded: p.txt",
      "File list entry dropped: URL not in the content-file character set: q.txt",
  };
  // Each pass logs all its drops before the next pass starts, so the whole sequence is repeated,
  // not each line doubled.
  std::vector<std::string> twice = once;  // read whole and one byte per write
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(log.LinesOn(kCriticalChannel), twice);
}

// Names and URLs in the content-file character set become UTF-8; URL paths are encoded again.
TEST_F(FileListEntryTest, ConvertsFromTheContentFileCharacterSet) {
  const ContentCharsetScope latin1("ISO-8859-1");
  const FileListEntry entry = ReadEntry(HeaderLines({{"type", "FILE"},
                                                     {"url", "http://s/d%20e/caf%E9%2Etxt?q"},
                                                     {"name", "caf%E9.txt"},
                                                     {"modified", kModified}}));
  EXPECT_EQ(entry.fileName.Text(), UText<UTF8>("caf\xC3\xA9.txt"));
  // Byte E9 is one letter in Latin-1 and becomes C3 A9 in UTF-8, hence "%c3%a9". "%2E" comes back
  // as a plain dot, "%20" stays encoded, and the query is kept.
  EXPECT_EQ(entry.url.Text(), UText<UTF8>("http://s/d%20e/caf%c3%a9.txt?q"));
  // "utf8url" is taken as it stands.
  EXPECT_EQ(ReadEntry(FileEntry("u.txt", {{"utf8url", "http://s/%E9 x"}})).url.Text(),
            UText<UTF8>("http://s/%E9 x"));
}

// Equality needs the same digests in the same order: a list that is one shorter differs, and so
// does the same pair reversed. An empty list has no SHA-1.
TEST(FileListHashesTest, ComparesListsPairByPair) {
  std::vector<OpenSSLHashValue> a, b;
  AddHashInfo("sha1," + kSHA1A, a);
  AddHashInfo("sha256," + kSHA256X, a);
  AddHashInfo("sha1," + kSHA1A, b);
  EXPECT_TRUE(HashListHasSHA1(a));
  EXPECT_FALSE(HashListsEqual(a, b));
  AddHashInfo("sha256," + kSHA256X, b);
  EXPECT_TRUE(HashListsEqual(a, b));
  std::vector<OpenSSLHashValue> reversed = {b[1], b[0]};
  EXPECT_FALSE(HashListsEqual(a, reversed));
  EXPECT_FALSE(HashListHasSHA1({}));
}

}  // namespace
