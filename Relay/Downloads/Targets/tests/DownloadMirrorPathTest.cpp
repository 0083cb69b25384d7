/*
 * Checks how a mirror path below a fixed root is sorted into an indexed download, an action's
 * download list, a digest download or no download path at all. One table holds the paths with the
 * parts expected of them, and one loop parses each path and compares only the parts that its row
 * names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Relay/Downloads/Targets/DownloadMirrorPath.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"

namespace {

using Kind = DownloadMirrorPathKind;
constexpr char kDownloads[] = "/qzmirror/downloads";

TEST(DownloadMirrorPathTest, PathsAreReadByTheirSegments) {
  // Forty hexadecimal digits make the 20 bytes of a SHA-1 digest; upper case shows that digits are
  // accepted in that form too.
  const std::string sha1(40, 'A');
  // Action ID 0 is refused while index 0 is accepted, and 4294967296 is one past the largest
  // 32-bit number. A list name must repeat the action ID of its folder: below 17, "dl_17" and
  // "dl_17_x" pass and "dl_18" does not. Odd digit counts (1, 39, 41) are refused, yet "00ff"
  // under md5 gives a digest of two bytes, so md5 is not held to its full length.
  const struct {
    std::string path;
    Kind kind;
    std::optional<std::uint32_t> actionID;
    std::optional<std::uint32_t> index;
    // Zero here and in the digest length marks a path without a digest; neither is compared then.
    std::int32_t nid;
    std::size_t digestBytes;
  } cases[] = {
      {"/qzmirror/downloads/17/2", Kind::kIndexedDownload, 17, 2, 0, 0},
      {"/qzmirror/downloads/17/0", Kind::kIndexedDownload, 17, 0, 0, 0},
      {"/qzmirror/downloads//17/2", Kind::kIndexedDownload, 17, 2, 0, 0},
      // Nothing lies below the file: a further segment, or a "/" that makes it a folder.
      {"/qzmirror/downloads//17/2/more", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/17/2/", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/17/dl_17/", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/sha1/" + sha1 + "/", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/sha1/" + sha1 + "//", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/sha1/" + sha1 + "/.", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/sha1/" + sha1 + "/x", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/0/2", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/4294967296/2", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/17", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/17/dl_17", Kind::kActionDownloadList, 17, {}, 0, 0},
      {"/qzmirror/downloads/17/dl_17_x", Kind::kActionDownloadList, 17, {}, 0, 0},
      {"/qzmirror/downloads/17/dl_18", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/17/dl_", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/sha1/" + std::string(39, 'a'), Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/sha1/" + std::string(41, 'a'), Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/sha1/" + sha1, Kind::kDigestDownload, {}, {}, kSHA1NID, 20},
      {"/qzmirror/downloads/sha1/" + std::string(39, 'a') + "g",
       Kind::kNotADownloadPath,
       {},
       {},
       0,
       0},
      {"/qzmirror/downloads/SHA256/" + std::string(64, '0'),
       Kind::kDigestDownload,
       {},
       {},
       kSHA256NID,
       32},
      {"/qzmirror/downloads/md5/00ff", Kind::kDigestDownload, {}, {}, kMD5NID, 2},
      {"/qzmirror/downloads/md5/0", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads/md5", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloads", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/other/17/2", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"/qzmirror/downloadsX/17/2", Kind::kNotADownloadPath, {}, {}, 0, 0},
      {"", Kind::kNotADownloadPath, {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const DownloadMirrorPath path = ParseDownloadMirrorPath(c.path, kDownloads);
    EXPECT_EQ(path.Kind(), c.kind);
    // An empty expectation skips the check, so a list row does not say what Index() does.
    if (c.actionID.has_value()) {
      EXPECT_EQ(path.ActionID(), *c.actionID);
    }
    if (c.index.has_value()) {
      EXPECT_EQ(path.Index(), *c.index);
    }
    // A digest path carries neither number, and asking for one has to raise instead of answering a
    // default that could pass for a real ID.
    if (c.kind == Kind::kDigestDownload) {
      EXPECT_EQ(path.Hash().AlgorithmNID(), c.nid);
      EXPECT_EQ(path.Hash().Length(), c.digestBytes);
      EXPECT_THROW(path.Index(), NoSuchDownloadURLComponent);
      EXPECT_THROW(path.ActionID(), NoSuchDownloadURLComponent);
    }
  }
}

}  // namespace
