/*
 * Runs VerifyAndMoveToCache on small files written to a scratch folder and checks where the bytes
 * end up, what is recorded and what is raised. Expected digests are computed by hashing scratch
 * files, so no digest is written out by hand. A typical test writes a download for a target, makes
 * the call, then looks at the cache folder, the cache, the state or the exception. The state and
 * the cache belong to the fixture, so calls within one test see what earlier calls left there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Relay/Downloads/Manager/Errors.h"
#include "Relay/Downloads/Manager/VerifyAndMoveToCache.h"
#include "tests/fakes/Downloads/DownloadManagerTestSupport.h"
#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"

namespace {

const std::string kBytes = "0123456789";  // 10 bytes
const char kURL[] = "http://h/f";

struct VerifyAndMoveToCacheTest : ::testing::Test, DownloadManagerFixture {
  // Uses one scratch file name for every call; the digest is returned by value, so a later call
  // with other bytes does not disturb an earlier result.
  OpenSSLHashValue Digest(std::int32_t nid, const std::string& bytes = kBytes) {
    WriteFile(scratch.Path("digest-source"), bytes);
    return ComputeOpenSSLHash(scratch.Location("digest-source"), DigestForNID(nid));
  }
  // An empty read counts as absent, so this can only tell the presence of content that is not
  // empty, such as kBytes.
  bool InCacheFolder(const OpenSSLHashValue& sha1) {
    return !ReadFile(scratch.Path("downloads/sha1/" + sha1.ToHexStdString())).empty();
  }
};

struct VerifyCase {
  std::string name;
  std::vector<OpenSSLHashValue> hashes;  // the dynamic target's list
  std::uint64_t size;
  // The exact text of the expected exception, compared whole.
  std::string failure;  // empty: cached
};

TEST_F(VerifyAndMoveToCacheTest, ChecksEveryRequestedDigestThenTheSize) {
  // The wrong digests are real digests of other bytes, so they differ from the right ones in value
  // only, not in kind or length.
  const OpenSSLHashValue wrongMD5 = Digest(kMD5NID, "other");
  const OpenSSLHashValue wrongSHA1 = Digest(kSHA1NID, "other");
  const OpenSSLHashValue wrongSHA512 = Digest(kSHA512NID, "other");
  // The md5 row pairs a wrong md5 with the right sha1, so a check content with one match would
  // fail it. The last row is wrong in both ways, digest and size 11 against 10, and expects the
  // digest message, which fixes the order of the two checks.
  const std::vector<VerifyCase> cases = {
      {"sha256 matches", {Digest(kSHA256NID)}, 10, ""},
      {"md5 and sha1 match", {Digest(kMD5NID), Digest(kSHA1NID)}, 10, ""},
      {"wrong md5 is checked, not skipped",
       {wrongMD5, Digest(kSHA1NID)},
       10,
       "Requested md5 " + wrongMD5.ToHexStdString() + " does not match actual md5 " +
           Digest(kMD5NID).ToHexStdString()},
      {"wrong sha512 alone",
       {wrongSHA512},
       10,
       "Requested sha512 " + wrongSHA512.ToHexStdString() + " does not match actual sha512 " +
           Digest(kSHA512NID).ToHexStdString()},
      {"wrong sha1",
       {wrongSHA1},
       10,
       "Requested sha1 " + wrongSHA1.ToHexStdString() + " does not match actual sha1 " +
           Digest(kSHA1NID).ToHexStdString()},
      {"short file", {Digest(kSHA1NID)}, 11, "Requested size 11 does not match actual size 10"},
      {"wrong size and digest: the digest is named",
       {wrongSHA1},
       11,
       "Requested sha1 " + wrongSHA1.ToHexStdString() + " does not match actual sha1 " +
           Digest(kSHA1NID).ToHexStdString()},
  };
  // The rows share one cache, and the first row already puts the ten bytes there. A failing row
  // therefore checks the message and the download file, not that the cache lacks the content.
  for (const VerifyCase& test : cases) {
    SCOPED_TRACE(test.name);
    const DownloadRequestTarget target(17, std::nullopt, test.hashes, test.size,
                                       CopiedUString<UTF8>(kURL));
    const FileLocation file = WriteDownload(target, kBytes);
    if (test.failure.empty()) {
      VerifyAndMoveToCache(target, file, state, cache, std::nullopt);
      // The cached file is named by its sha1 even when the row asks for sha256 alone, and the
      // cache must also know it by sha256 when the row never mentions that digest.
      EXPECT_TRUE(InCacheFolder(Digest(kSHA1NID)));
      EXPECT_TRUE(cache.Contains(Digest(kSHA256NID)));
      EXPECT_TRUE(ReadFile(std::string(file.Text().View())).empty());
    } else {
      try {
        VerifyAndMoveToCache(target, file, state, cache, std::nullopt);
        // Reached only when nothing was raised; without it a row that wrongly passes would go
        // unnoticed here.
        ADD_FAILURE() << "no failure";
      } catch (const NonDumpableExceptionPL& failure) {
        EXPECT_EQ(failure.Message().StdString(), test.failure);
      }
      // A refused file must not stay behind at its download path.
      EXPECT_FALSE(FileItem().Find(file));
    }
  }
}

// The transfer's digest is taken as it is: the file is read once, for the other digest only.
TEST_F(VerifyAndMoveToCacheTest, ReadsTheFileOnceAndTrustsTheTransferDigest) {
  const DownloadRequestTarget target =
      DownloadRequestTarget::Dynamic(17, Digest(kSHA256NID), 10, UText<UTF8>(kURL));
  const FileLocation file = WriteDownload(target, kBytes);
  std::size_t reads = 0;
  // The sha256 is handed in, so the one read counted is for the sha1 that names the cached file.
  VerifyAndMoveToCache(target, file, state, cache, Digest(kSHA256NID), &reads);
  EXPECT_EQ(reads, 1u);
  EXPECT_TRUE(InCacheFolder(Digest(kSHA1NID)));

  // A transfer digest that is wrong is what the check compares: the file is refused.
  const FileLocation again = WriteDownload(target, kBytes);
  // The bytes on disk are the right ones; only the digest handed in, that of "x", differs from the
  // requested sha256.
  EXPECT_THROW(VerifyAndMoveToCache(target, again, state, cache, Digest(kSHA256NID, "x")),
               DownloadHashFailure);
}

TEST_F(VerifyAndMoveToCacheTest, AnIndexedDownloadStoresItsDigestAndSize) {
  const DownloadRequestTarget listed = DownloadRequestTarget::Indexed(17, 2, UText<UTF8>(kURL));
  // The target brings no digest or size of its own, so the values read back below can only come
  // from the verified file.
  state.ReplaceActionDownloads(17, {listed});
  VerifyAndMoveToCache(listed, WriteDownload(listed, kBytes), state, cache, std::nullopt);
  EXPECT_EQ(state.GetIndexedHash(17, 2), Digest(kSHA1NID));
  EXPECT_EQ(state.GetIndexedSize(17, 2), std::optional<std::uint64_t>(10));
  EXPECT_TRUE(InCacheFolder(Digest(kSHA1NID)));

  // Now stored, the digest and the size are what a second copy must meet.
  const FileLocation other = WriteDownload(listed, "0123456780");
  // The second copy differs in its last digit but is also 10 bytes long, so the size agrees and
  // the digest alone causes the refusal.
  EXPECT_THROW(VerifyAndMoveToCache(listed, other, state, cache, std::nullopt),
               DownloadHashFailure);
}

TEST_F(VerifyAndMoveToCacheTest, AURLRequestIsAProgramFault) {
  const DownloadRequestTarget target = DownloadRequestTarget::URLRequest(17);
  try {
    VerifyAndMoveToCache(target, WriteDownload(target, kBytes), state, cache, std::nullopt);
    ADD_FAILURE() << "no failure";
  } catch (const RequirementFailure& failure) {
    // Only the failed condition is looked for, leaving the rest of the message free to change.
    EXPECT_THAT(failure.Message().StdString(),
                ::testing::HasSubstr("!target.IsURLRequest()"));
  }
}

}  // namespace
