/*
 * Checks the download request file in both directions: a flag line, an action ID line, then for
 * each target a URL, an optional size and its hash. Files are read whole or in small blocks, and
 * the resulting targets are compared through their one-line text form, which covers their fields
 * at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestFile.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

const std::string kSHA1Digits = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSHA256Digits(64, 'c');

DownloadRequestFile Read(const std::string& bytes) {
  ConstDataReader reader{UText<UTF8>(bytes)};
  return ReadDownloadRequestFile(reader);
}

// The same bytes through the line maker in blocks of `block` bytes.
DownloadRequestFile ReadInBlocks(const std::string& bytes, std::size_t block) {
  // The line maker passes lines on to `maker`, whose result is taken after End, because a last
  // line without a break is complete only then.
  DownloadRequestFileMaker maker;
  LineMaker lines(maker);
  lines.Begin();
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    // The minimum shortens the last block: 5 bytes in blocks of 2 go in as 2, 2 and 1.
    lines.Write(bytes.data() + at, bytes.data() + std::min(bytes.size(), at + block));
  }
  lines.End();
  return *maker.Result();
}

std::string Text(const CopiedUString<UTF8>& text) { return text.Text().StdString(); }

TEST(DownloadRequestFileTest, AWrittenFileReadsBackWhateverItsBreaksAndBlocks) {
  const std::string url = "http://h/file.exe";
  const std::string written = Text(WriteDownloadRequestFile(
      17, {DownloadRequestTarget::Indexed(17, 1, url, HashValueFromHex(kSHA1Digits, kSHA1NID))}));
  ASSERT_EQ(written, "+\r\n17\r\n" + url + "\r\nsha1:" + kSHA1Digits + "\r\n");
  // The same content with CR LF, LF, CR and LF CR breaks; the LF form lacks its last break, and
  // the last form adds blank lines.
  const std::string forms[] = {
      written,
      "+\n17\n" + url + "\nsha1:" + kSHA1Digits,
      "+\r17\r" + url + "\rsha1:" + kSHA1Digits + "\r",
      "+\n\r17\n\r" + url + "\n\rsha1:" + kSHA1Digits + "\n\r",
      written + "\r\n\r\n\n",
  };
  for (const std::string& form : forms) {
    // Small blocks can part a two-byte break between writes, which must not produce an extra empty
    // line. The value 1024 selects the whole read instead.
    for (const std::size_t block : {1, 2, 3, 1024}) {
      SCOPED_TRACE(form + ", block " + std::to_string(block));
      const DownloadRequestFile file = block == 1024 ? Read(form) : ReadInBlocks(form, block);
      EXPECT_TRUE(file.flag);
      EXPECT_EQ(file.actionID, 17u);
      ASSERT_EQ(file.targets.size(), 1u);
      EXPECT_EQ(Text(FormatDownloadRequestTarget(file.targets[0])),
                "aid=17,index=1,sha1=" + kSHA1Digits + ",size=null,url=http%3a%2f%2fh%2ffile.exe");
    }
  }
}

TEST(DownloadRequestFileTest, GroupsGiveIndexedTargetsInOrder) {
  // The file holds no indexes: they come from the order of the groups, starting at 1. The key
  // "MD5" is accepted in upper case and comes back as "md5".
  const DownloadRequestFile file = Read("-\r\n9\r\nu1\r\nsize:10\r\nsha256:" + kSHA256Digits +
                                        "\r\nu2\r\nsha1:null\r\nu3\r\nsize:null\r\nMD5:00ff\r\n");
  EXPECT_FALSE(file.flag);
  std::vector<std::string> texts;
  for (const DownloadRequestTarget& target : file.targets) {
    texts.push_back(Text(FormatDownloadRequestTarget(target)));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "aid=9,index=1,sha1=null,size=10,url=u1,sha256=" + kSHA256Digits,
                       "aid=9,index=2,sha1=null,size=null,url=u2",
                       "aid=9,index=3,sha1=null,size=null,url=u3,md5=00ff",
                   }));
  // A file that ends after the action ID is valid and has no targets, with or without a final
  // break.
  EXPECT_TRUE(Read("+\r\n17\r\n").targets.empty());
  EXPECT_TRUE(Read("+\r\n17").targets.empty());
}

TEST(DownloadRequestFileTest, MalformedFilesAreRefusedWithTheirFailure) {
  const auto invalid = [](const std::string& bytes) {
    EXPECT_THROW(Read(bytes), InvalidDownloadRequestFile) << bytes;
  };
  // The files stop or go wrong at successive points: no flag, no ID, an unknown flag, a URL
  // without a hash, a size without a hash, an unknown key and a line without a colon.
  invalid("");
  invalid("+");
  invalid("+\r\n");
  invalid("*\r\n17\r\n");
  invalid("+\r\n17\r\nu\r\n");
  invalid("+\r\n17\r\nu\r\nsize:10\r\n");
  invalid("+\r\n17\r\nu\r\ncrc:1234\r\n");
  invalid("+\r\n17\r\nu\r\nno colon\r\n");
  // Unreadable numbers keep the number parser's own failure types; 4294967296 is one past the
  // 32-bit range.
  EXPECT_THROW(Read("+\r\n17\r\nu\r\nsize:ten\r\nsha1:null\r\n"), NotANumeral);
  EXPECT_THROW(Read("+\r\nseventeen\r\n"), NotANumeral);
  EXPECT_THROW(Read("+\r\n4294967296\r\n"), NumeralTooLarge);
}

TEST(DownloadRequestFileTest, OnlyIndexesInOrderFromOneAreWritten) {
  // Position is the only carrier of the index, so a target 3 in second place would read back as 2.
  EXPECT_THROW(WriteDownloadRequestFile(17, {DownloadRequestTarget::Indexed(17, 1, "a"),
                                             DownloadRequestTarget::Indexed(17, 3, "b")}),
               InvalidDownloadRequestFile);
  EXPECT_THROW(WriteDownloadRequestFile(17, {DownloadRequestTarget::URLRequest(17)}),
               InvalidDownloadRequestFile);
  // A target without a hash still gets a "sha1:null" line, since reading refuses a group that has
  // none.
  EXPECT_EQ(Text(WriteDownloadRequestFile(3, {DownloadRequestTarget::Indexed(3, 1, "a")})),
            "+\r\n3\r\na\r\nsha1:null\r\n");
}

}  // namespace
