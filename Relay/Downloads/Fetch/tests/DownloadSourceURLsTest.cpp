/*
 * Checks which URLs a download is tried at, and in what order, by running DownloadSourceURLs over
 * a table of targets, flag settings and parents. Each row builds the sequence with fresh flags,
 * walks it to its end and compares the collected strings with the expected list, so order counts
 * as well as content. Where both sources apply, the parent's mirror stands before the download's
 * own URL.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Relay/Downloads/Fetch/DownloadSourceURLs.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"

namespace {

// The two switches, and how often each was asked.
struct FakeFlags : DownloadSourceFlags {
  bool parent = true;
  bool internet = true;
  // Counts both getters together, so zero means that neither flag was consulted.
  int asked = 0;
  bool GetCheckParentFlag() override {
    ++asked;
    return parent;
  }
  bool GetCheckInternetFlag() override {
    ++asked;
    return internet;
  }
};

// Collects the remaining URLs in order, working on its own by-value parameter.
std::vector<std::string> All(DownloadSourceURLs urls) {
  std::vector<std::string> all;
  for (; !urls.IsExhausted(); urls.Next()) {
    all.push_back(urls.CurrentURL().StdString());
  }
  // One step past the end must leave the sequence exhausted, not wrap round or revive a candidate.
  urls.Next();
  EXPECT_TRUE(urls.IsExhausted());
  return all;
}

using T = DownloadRequestTarget;
using Strings = std::vector<std::string>;

TEST(DownloadSourceURLsTest, CandidatesFollowTheTargetAndTheFlags) {
  // 64 hex digits make the 32 bytes of a SHA-256 value; the same string returns in the expected
  // mirror paths.
  const std::string sha256(64, 'a');
  const T dynamic = T::Dynamic(17, HashValueFromHex(sha256, kSHA256NID), 5, "http://own/d");
  const std::optional<CopiedUString<UTF8>> parent = CopiedUString<UTF8>("http://p:1/");
  const struct {
    const char* name;
    T target;
    bool parentFlag;
    bool internetFlag;
    bool ownAllowed;
    std::optional<CopiedUString<UTF8>> parent;
    Strings expected;
  } cases[] = {
      {"indexed, both flags",
       T::Indexed(17, 2, "http://own/f"),
       true,
       true,
       true,
       parent,
       {"http://p:1/qzmirror/downloads/17/2", "http://own/f"}},
      {"indexed, no parent flag",
       T::Indexed(17, 2, "http://own/f"),
       false,
       true,
       true,
       parent,
       {"http://own/f"}},
      {"indexed, no flags", T::Indexed(17, 2, "http://own/f"), false, false, true, parent, {}},
      {"indexed, no parent",
       T::Indexed(17, 2, "http://own/f"),
       true,
       true,
       true,
       std::nullopt,
       {"http://own/f"}},
      {"dynamic",
       dynamic,
       true,
       true,
       true,
       parent,
       {"http://p:1/qzmirror/downloads/sha256/" + sha256, "http://own/d"}},
      {"dynamic, own URL not allowed",
       dynamic,
       true,
       true,
       false,
       parent,
       {"http://p:1/qzmirror/downloads/sha256/" + sha256}},
      {"URL request",
       T::URLRequest(17),
       false,
       false,
       false,
       parent,
       {"http://p:1/qzmirror/downloads/17/dl_17"}},
      {"URL request, no parent", T::URLRequest(17), true, true, true, std::nullopt, {}},
      {"a parent below a path",
       T::Indexed(3, 1, "u"),
       true,
       false,
       true,
       CopiedUString<UTF8>("https://p/relay"),
       {"https://p/relay/qzmirror/downloads/3/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFlags flags;
    flags.parent = c.parentFlag;
    flags.internet = c.internetFlag;
    EXPECT_EQ(All(DownloadSourceURLs(c.target, flags, c.parent, c.ownAllowed)), c.expected);
    // A URL request goes to the parent whatever the flags say: its first row has both off and
    // still expects the parent's URL.
    if (c.target.IsURLRequest()) {
      EXPECT_EQ(flags.asked, 0);
    }
  }
}

}  // namespace
