/*
 * Checks how a file list document becomes an STDFileList: which entries are kept, how headers are
 * read, how several lists combine and what a failure leaves behind. The documents are strings put
 * together by helpers such as ListDocument and MixedDocument, then read through ReadDocument or,
 * where the block size or the list's earlier state matters, through ReadInBlocks. A block size of
 * 1 splits every header, boundary and entry across reads. The last test goes through ReadFileList
 * and a real file instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/FileLists/Errors.h"
#include "Shared/Portable/Vantreel/FileLists/ReadFileList.h"
#include "tests/fakes/FileLists/FileListTestSupport.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/UncompressedFileWriter.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Time/Errors.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

class ReadFileListTest : public testing::Test {
 protected:
  // gtest calls this before each test, so StartOpenSSLForTest has to bear repeated calls in one
  // process.
  void SetUp() override { StartOpenSSLForTest(); }
};

// A list whose entries are out of order and partly outside its source versions, with an entry
// in a text/plain part and one in a part of another type, which is no entry.
std::string SiteList() {
  // With source version 5, b.txt (created 4, modified 5) and A.txt (created 1) are kept. c.txt is
  // modified at 6, beyond 5, and d.txt is modified at 2 although created at 3; neither shows up in
  // the result. A part that starts with a bare line break has no headers and so has the MIME
  // default type, text/plain.
  return ListDocumentWithParts(
      {{"version", "3"}, {"source-versions", "5"}},
      {"\r\n" + FileEntry("b.txt", {{"creation-versions", "4"}, {"modification-versions", "5"}}),
       "Content-Type: TEXT/plain; charset=us-ascii\r\n\r\n" +
           FileEntry("A.txt", {{"creation-versions", "1"}}),
       "\r\n" + FileEntry("c.txt", {{"modification-versions", "6"}}),
       "\r\n" + FileEntry("d.txt", {{"creation-versions", "3"}, {"modification-versions", "2"}}),
       "Content-Type: application/octet-stream\r\n\r\n" + FileEntry("e.txt")});
}

// The document in a container written by the given writer into memory.
template <class Writer>
std::string InContainer(const std::string& document) {
  std::string container;
  StringReceiver output(container);
  // The target must be set before Begin, and the string is returned only after End, so that
  // whatever the writer emits last is in it.
  Writer writer;
  writer.SetTarget(output);
  writer.Begin();
  writer.Write(document.data(), document.data() + document.size());
  writer.End();
  return container;
}

TEST_F(ReadFileListTest, KeepsTheEntriesItsSourceVersionsCoverSortedByName) {
  const STDFileList list = ReadDocument(SiteList());
  EXPECT_EQ(list.Version(), 3u);
  EXPECT_EQ(list.SourceVersions(), ManyVersion{5});
  EXPECT_EQ(Names(list), "A.txt b.txt");
  const FileListEntry& a = list.Entries()[0];
  // A.txt names only creation version 1, and its modification versions take the same value.
  EXPECT_EQ(a.modificationVersions, ManyVersion{1});
  // SiteList sets neither a URL nor a date, so this value and the next are the ones FileEntry
  // writes by default.
  EXPECT_EQ(a.url.Text(), UText<UTF8>("http://site/A.txt"));
  EXPECT_EQ(a.modified, static_cast<Time>(DateTime(CalendarDate(2015, 1, 1), TimeOfDay())));
}

TEST_F(ReadFileListTest, ReadsACompressedContainerButNotAStoredOne) {
  // Comparing the full descriptions shows that unpacking the container changes nothing in the list
  // that results.
  EXPECT_EQ(Describe(ReadDocument(InContainer<CompressedFileWriter>(SiteList()))),
            Describe(ReadDocument(SiteList())));
  // The stored container's header bytes become the start of the first header line.
  STDFileList list(true);
  EXPECT_THROW(ReadInBlocks(InContainer<UncompressedFileWriter>(SiteList()), 4096, list),
               NotAFileList);
  // The compressed tag without its zero byte is no container.
  EXPECT_THROW(ReadInBlocks("##SC001 " + SiteList(), 4096, list), NotAFileList);
  // A compressed container cut short.
  const std::string compressed = InContainer<CompressedFileWriter>(SiteList());
  // The error is ZlibError and not NotAFileList: the container was recognised by its tag, and only
  // its compressed data turns out to be incomplete.
  EXPECT_THROW(ReadInBlocks(compressed.substr(0, compressed.size() - 9), 4096, list), ZlibError);
}

TEST_F(ReadFileListTest, RefusesDocumentsThatHoldNoList) {
  // A valid list, used below where it must not rescue the document: once as the body after headers
  // without a content type, once beside a part of a foreign type.
  const std::string list = ListDocument({}, {FileEntry("a.txt")});
  const struct {
    const char* name;
    std::string document;
  } cases[] = {
      {"empty", ""},
      {"short", "Content"},
      {"no content type", "version: 3\r\n\r\n" + list},
      {"text", "Content-Type: text/plain\r\n\r\nx\r\n"},
      {"a part that is not a list", MixedDocument({list, "Content-Type: text/html\r\n\r\n<p>"})},
  };
  for (const auto& c : cases) {
    // The refusal must not depend on where a block ends, so each document is read byte by byte and
    // in blocks of 4096.
    for (std::size_t block : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      STDFileList read(true);
      EXPECT_THROW(ReadInBlocks(c.document, block, read), NotAFileList);
    }
  }
}

TEST_F(ReadFileListTest, SplitsMultipartMixedUpTo32Deep) {
  const auto nested = [](int levels) {
    std::string document = ListDocument({{"source-versions", "1"}}, {FileEntry("deep.txt")});
    for (int level = 0; level < levels; ++level) {
      // Each level gets its own boundary (M0, M1 and so on), so that an outer delimiter is not
      // taken for an inner one.
      document = MixedDocument({document}, "M" + std::to_string(level));
    }
    return document;
  };
  // The limit counts the multipart/mixed wrappers around the list: 32 are still read, and one more
  // is refused at either block size.
  EXPECT_EQ(Names(ReadDocument(nested(32))), "deep.txt");
  for (std::size_t block : {std::size_t{1}, std::size_t{1 << 16}}) {
    STDFileList list(true);
    EXPECT_THROW(ReadInBlocks(nested(33), block, list), NotAFileList);
  }
}

TEST_F(ReadFileListTest, ReadsTheListHeaders) {
  const std::string document = ListDocument({{"version", "10"},
                                             {"unique-id", "12 34"},
                                             {"fullsiteurl", std::string(255, 'u')},
                                             {"fullsiteurlsize", "123456789012"},
                                             {"sitedifflist", "011"},
                                             {"sitediffbaseurl", "B"},
                                             {"sitedisplayname", "=?utf-8?B?w6k=?= site"},
                                             {"x-relevant-when", "=?iso-8859-1?Q?caf=E9?="},
                                             {"actionsiteepoch", "Fri, 02 Jan 2015 03:04:05 +0100"},
                                             {"VERSION-X", "7"}},
                                            {});
  const STDFileList list = ReadDocument(document, 8);
  // The last header, VERSION-X with 7, must not be taken for version, or this would be 7.
  EXPECT_EQ(list.Version(), 10u);
  // The space inside "12 34" is passed over, and the digits on both sides form one number.
  EXPECT_EQ(list.UniqueID(), 1234u);
  // 255 characters is the longest URL that is kept; the second document below has 256 and gets
  // none.
  EXPECT_EQ(list.FullSiteURL().Length(), 255u);
  // The value is larger than 32 bits can hold (4294967295), so the size has to be kept in a wider
  // type.
  EXPECT_EQ(list.FullSiteSize(), 123456789012u);
  // The base "B" is followed by the 8 that was passed to ReadDocument.
  EXPECT_EQ(list.DifferenceURL(), UText<UTF8>("B8"));
  // The base64 text w6k= stands for the bytes C3 A9, which is already UTF-8; below, the single
  // Latin-1 byte E9 has to be converted to the same two bytes.
  EXPECT_EQ(list.DisplayName(), UText<UTF8>("\xC3\xA9 site"));
  EXPECT_EQ(list.RelevanceText(), UText<UTF8>("caf\xC3\xA9"));
  ASSERT_TRUE(list.HasActionSiteEpoch());
  // 03:04:05 at +0100 is 02:04:05 in UTC, which is what the two times are compared in.
  EXPECT_EQ(static_cast<Time>(list.ActionSiteEpoch()),
            static_cast<Time>(DateTime(CalendarDate(2015, 1, 2), TimeOfDay(2, 4, 5))));

  // A value with a letter leaves its number; a full-site URL that fills its buffer is absent; the
  // copy of the headers gets what the list got.
  const std::string other = ListDocument(
      {{"version", "5x"}, {"fullsiteurl", std::string(256, 'u')}, {"unique-id", "9"}}, {});
  STDFileList read(true);
  FileListHeaderSet copy;
  ReadInBlocks(other, 1, read, 0, &copy);
  // "5x" does not count as 5: the version stays at the 0 of a new list.
  EXPECT_EQ(read.Version(), 0u);
  EXPECT_TRUE(read.FullSiteURL().IsEmpty());
  EXPECT_EQ(copy.uniqueID, 9u);
  // The header copy still records the full length of 256, although the list reports the URL as
  // empty.
  EXPECT_EQ(copy.fullSiteURLText.length, 256u);
}

TEST_F(ReadFileListTest, AFailureLeavesTheCallersListAsItWas) {
  // The list is filled first, so that a reader that cleared or partly overwrote it before failing
  // would be noticed.
  STDFileList list(true);
  ReadInBlocks(SiteList(), 4096, list);
  const std::string before = Describe(list);
  const struct {
    const char* name;
    std::string document;
    // EXPECT_THROW needs the exception type at compile time, so each case brings its own check as
    // a lambda without captures, which converts to this pointer.
    void (*expectFailure)(const std::string& document, STDFileList& list);
  } cases[] = {
      {"an unknown charset in a header",
       ListDocument({{"sitedisplayname", "=?koi8-r?Q?x?="}}, {FileEntry("a.txt")}),
       [](const std::string& d, STDFileList& l) {
         EXPECT_THROW(ReadInBlocks(d, 1, l), EncodingUnknownToSimpleIANATranscoder);
       }},
      {"a bad entry after good ones",
       ListDocument({}, {FileEntry("a.txt"), FileEntry("b.txt", {{"hashinfo", "sha1"}})}),
       [](const std::string& d, STDFileList& l) {
         // a.txt has been read without error by the time b.txt fails, yet it must not reach the
         // caller's list.
         EXPECT_THROW(ReadInBlocks(d, 1, l), BadHashInfo);
       }},
      {"a bad content type in a later list",
       MixedDocument({ListDocument({}, {FileEntry("a.txt")}), "Content-Type: text@plain\r\n\r\n"}),
       [](const std::string& d, STDFileList& l) {
         // Here a whole list is complete before the failure, so results have to be held back until
         // the entire document has been read.
         EXPECT_THROW(ReadInBlocks(d, 1, l), InvalidMIMEData);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.expectFailure(c.document, list);
    EXPECT_EQ(Describe(list), before);
  }
}

TEST_F(ReadFileListTest, AnEpochWithoutZoneLeavesTheListCleared) {
  STDFileList list(true);
  ReadInBlocks(SiteList(), 4096, list);
  const std::string document = ListDocument(
      {{"version", "4"}, {"actionsiteepoch", "Fri, 02 Jan 2015 03:04:05"}}, {FileEntry("a.txt")});
  // Unlike the failures in the test above, this one comes when the caller's list has already been
  // changed: the new version 4 is in, the old entries are gone and no epoch is set.
  EXPECT_THROW(ReadInBlocks(document, 1, list), NoTimeZone);
  EXPECT_EQ(list.Version(), 4u);
  EXPECT_TRUE(list.Entries().empty());
  EXPECT_FALSE(list.HasActionSiteEpoch());
}

// Two lists of one document, the second of newer sources: what both name takes the second's
// entry, and what only the first names and the second's sources make obsolete is gone.
TEST_F(ReadFileListTest, MergesTheListsOfOneDocument) {
  const std::string first =
      ListDocument({{"version", "1"}, {"source-versions", "1"}},
                   {FileEntry("f.txt", {{"modification-versions", "1"}, {"size", "1"}}),
                    FileEntry("g.txt", {{"modification-versions", "1"}})},
                   "FIRST");
  const std::string second = ListDocument(
      {{"version", "2"}, {"source-versions", "1,1"}},
      {FileEntry("f.txt", {{"modification-versions", "1,1"}, {"size", "2"}})}, "SECOND");
  // The second list sits one multipart level deeper than the first, which must not affect the
  // merge or its order.
  const STDFileList list = ReadDocument(MixedDocument({first, MixedDocument({second}, "INNER")}));
  EXPECT_EQ(list.Version(), 2u);
  EXPECT_EQ(list.SourceVersions(), (ManyVersion{1, 1}));
  // g.txt is only in the first list, at version 1, which the second list's sources 1,1 supersede;
  // f.txt is in both and takes size 2 from the second.
  ASSERT_EQ(Names(list), "f.txt");
  EXPECT_EQ(list.Entries()[0].modificationVersions, (ManyVersion{1, 1}));
  EXPECT_EQ(list.Entries()[0].size, 2u);
}

// A signed list is read through its first part; the signature is not looked at.
TEST_F(ReadFileListTest, ReadsTheContentOfSignedListsWithoutCheckingIt) {
  // The trailing underscore is needed because signed is a keyword. The signature part holds plain
  // text that could not be parsed as PKCS #7, so a successful read shows that it was not decoded.
  const auto signed_ = [](const std::string& content, const std::string& boundary) {
    return "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
           "micalg=sha-256; boundary=" +
           boundary + "\r\n\r\n--" + boundary + "\r\n" + content + "\r\n--" + boundary +
           "\r\nContent-Type: application/pkcs7-signature\r\n\r\nnot a signature\r\n--" + boundary +
           "--\r\n";
  };
  const std::string list = ListDocument({{"version", "7"}, {"source-versions", "2"}},
                                        {FileEntry("s.txt"), FileEntry("r.txt")});
  // The list is wrapped twice, with different boundaries, so the first part of a signed message
  // may itself be a signed message.
  const STDFileList read = ReadDocument(signed_(signed_(list, "IN"), "OUT"));
  EXPECT_EQ(read.Version(), 7u);
  EXPECT_EQ(Names(read), "r.txt s.txt");
  EXPECT_EQ(Describe(ReadDocument(MixedDocument({signed_(list, "S")}))), Describe(read));
}

TEST_F(ReadFileListTest, ReadsAFile) {
  ScratchDirectory scratch;
  WriteFile(scratch.Path("list"), SiteList());
  STDFileList list(true);
  ReadFileList(scratch.Location("list"), 0, list);
  EXPECT_EQ(Names(list), "A.txt b.txt");

  // A file that cannot be opened raises before the list is touched, so the names from the first
  // read remain.
  EXPECT_THROW(ReadFileList(scratch.Location("missing"), 0, list), FileNotFoundError);
  EXPECT_EQ(Names(list), "A.txt b.txt");
}

}  // namespace
