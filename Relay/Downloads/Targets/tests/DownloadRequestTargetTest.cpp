/*
 * Checks how download request targets are read from text, written back, compared and turned into
 * file names. The parsing tests are tables: one lists texts with the kind expected and their
 * written form, the other lists texts that must be refused with an exact reason. The remaining
 * tests build targets or digests directly and compare the results with fixed values. Since most
 * expectations are whole strings, a change in field order, escaping or wording shows up here even
 * when parsing still works.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Relay/Downloads/Targets/DownloadFileName.h"
#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"

namespace {

// Forty hexadecimal digits, so 20 bytes, the length of a SHA-1 digest.
const std::string kSHA1OfABC = "a9993e364706816aba3e25717850c26c9cd0d89d";
// Round brackets matter here: they ask for 64 copies of 'b', whereas braces would make a string of
// two characters. Sixty-four digits are the 32 bytes of a SHA-256 digest.
const std::string kSHA256Digits(64, 'b');

OpenSSLHashValue Hash(const std::string& hex, std::int32_t nid) {
  return HashValueFromHex(hex, nid);
}

std::string Format(const DownloadRequestTarget& target) {
  return FormatDownloadRequestTarget(target).Text().StdString();
}

// A text that parses, what it is, and what the writer makes of it again.
struct ParseCase {
  const char* name;
  std::string text;
  // Runs on the parsed target before it is written back, so a wrong kind is reported apart from a
  // wrong text.
  std::function<bool(const DownloadRequestTarget&)> check;
  std::string formatted;
};

TEST(DownloadRequestTargetTest, TextsParseToTheirKindAndFormatBack) {
  const ParseCase cases[] = {
      {"URL request", "aid=17,index=null,sha1=null,size=null,url=null",
       [](const DownloadRequestTarget& t) { return t.IsURLRequest() && *t.ActionID() == 17; },
       "aid=17,index=null,sha1=null,size=null,url=null"},
      {"field names are not looked at", "x=5,y=1,sha1=null,z=null,w=a",
       [](const DownloadRequestTarget& t) {
         // The kind is asked first: && stops on a target of another kind, so an absent index or
         // URL is not dereferenced.
         return t.IsIndexed() && *t.ActionID() == 5 && *t.Index() == 1 && *t.URL() == "a";
       },
       "aid=5,index=1,sha1=null,size=null,url=a"},
      {"indexed with only sha256",
       "aid=5,index=1,sha1=null,size=null,url=a,SHA-256=" + kSHA256Digits,
       [](const DownloadRequestTarget& t) {
         // The count is checked before the first element is read, so an empty hash list fails the
         // check instead of being indexed.
         return t.IsIndexed() && t.Hashes().size() == 1 &&
                t.Hashes()[0].AlgorithmNID() == kSHA256NID;
       },
       "aid=5,index=1,sha1=null,size=null,url=a,sha256=" + kSHA256Digits},
      {"a comma in the URL is escaped",
       "aid=1,index=2,sha1=null,size=null,url=http%3a%2f%2fh%2fa%2cb",
       [](const DownloadRequestTarget& t) { return *t.URL() == "http://h/a,b"; },
       "aid=1,index=2,sha1=null,size=null,url=http%3a%2f%2fh%2fa%2cb"},
      {"the largest size",
       "aid=1,index=null,sha1=" + kSHA1OfABC + ",size=18446744073709551615,url=u",
       [](const DownloadRequestTarget& t) {
         // This is 2^64 - 1, the largest value 64 unsigned bits hold. One more,
         // 18446744073709551616, is in the table of refused texts.
         return t.IsDynamic() && *t.Size() == 18446744073709551615u;
       },
       "aid=1,index=null,sha1=" + kSHA1OfABC + ",size=18446744073709551615,url=u"},
      {"a null hash does not count as a second sha1",
       "aid=1,index=null,sha1=null,size=3,url=u,sha1=" + kSHA1OfABC,
       [](const DownloadRequestTarget& t) { return t.IsDynamic() && t.Hashes().size() == 1; },
       "aid=1,index=null,sha1=" + kSHA1OfABC + ",size=3,url=u"},
      {"upper-case digits, the sha1 written first",
       "aid=1,index=null,md5=00FF,size=3,url=u,sha1=" + kSHA1OfABC,
       [](const DownloadRequestTarget& t) { return t.Hashes()[0].AlgorithmNID() == kMD5NID; },
       "aid=1,index=null,sha1=" + kSHA1OfABC + ",size=3,url=u,md5=00ff"},
      {"an empty URL is present", "aid=1,index=4,sha1=null,size=null,url=",
       [](const DownloadRequestTarget& t) { return t.IsIndexed() && t.URL()->Text().IsEmpty(); },
       "aid=1,index=4,sha1=null,size=null,url="},
  };
  for (const ParseCase& c : cases) {
    // The loop shares its expectations among the cases, so the trace is what tells which one
    // failed.
    SCOPED_TRACE(c.name);
    const DownloadRequestTarget target = ParseDownloadRequestTarget(c.text);
    EXPECT_TRUE(c.check(target));
    EXPECT_EQ(Format(target), c.formatted);
    // The written form must be a fixed point: "SHA-256=" is first written as "sha256=" and "00FF"
    // as "00ff", and reading those again must change nothing more.
    EXPECT_EQ(Format(ParseDownloadRequestTarget(c.formatted)), c.formatted);
  }
}

TEST(DownloadRequestTargetTest, URLsAreEscapedAndNullIsNoURL) {
  EXPECT_EQ(Format(DownloadRequestTarget::Indexed(5, 1, "http://h/a,b")),
            "aid=5,index=1,sha1=null,size=null,url=http%3a%2f%2fh%2fa%2cb");
  // A URL given in code may be the word "null" itself. It is stored as a present URL, but in the
  // text it looks the same as an absent one.
  const DownloadRequestTarget named = DownloadRequestTarget::Indexed(5, 1, "null");
  EXPECT_EQ(Format(named), "aid=5,index=1,sha1=null,size=null,url=null");
  // Read back, the text "null" is no URL, so the target is no longer indexed.
  EXPECT_THROW(ParseDownloadRequestTarget(Format(named)), NotADownloadRequestTarget);
  EXPECT_EQ(Format(DownloadRequestTarget::Indexed(5, 1, "a", Hash(kSHA256Digits, kSHA256NID))),
            "aid=5,index=1,sha1=null,size=null,url=a,sha256=" + kSHA256Digits);
}

// Each refusal names what does not read, without the text itself.
TEST(DownloadRequestTargetTest, TextsThatAreNoTargetAreRefusedWithTheirReason) {
  // Starts with its own comma, so a case can put it straight after the index field and go on with
  // ",size=".
  const std::string sha1 = ",sha1=" + kSHA1OfABC;
  const std::string fields = "it has fewer than five fields, or a field without \"=\"";
  const std::string hashField = "a hash field has no \"=\"";
  // Shared by the cases whose fields each read well but do not add up to a kind, such as an action
  // ID and a URL without an index.
  const std::string noKind =
      "its fields fit no kind of target (a URL request has an action ID alone; an indexed "
      "download an action ID, an index and a URL; a dynamic download an action ID, a digest, a "
      "size and a URL, without index)";
  // The bound is exclusive: 4294967295 would still fit 32 bits, while the 4294967296 used below
  // does not. The word "null" counts only in lower case, so "NULL" gets this reason too.
  const std::string actionID = "its action ID is not a whole number below 2^32, nor null";
  // One reason for two ends of the range: no digits at all, or 140 digits, which would be 70
  // bytes.
  const std::string noDigest = "a digest is empty or longer than any";
  // The comparison is with the decoded URL: "nul%6c" becomes "null", because %6c is the letter l.
  const std::string nullURL = "its URL reads \"null\" once decoded";
  const struct {
    const char* name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"four fields", "aid=5,index=null,sha1=null,size=null", fields},
      {"trailing text without =", "aid=5,index=null,sha1=null,size=null,url=null,abc", hashField},
      {"a trailing comma", "aid=5,index=null,sha1=null,size=null,url=null,", hashField},
      {"sha1 and SHA-1", "aid=5,index=null" + sha1 + ",size=3,url=u,SHA-1=" + kSHA1OfABC,
       "The hash algorithms specified for a DownloadRequestTarget must be unique."},
      {"a crc field", "aid=5,index=null" + sha1 + ",size=3,url=u,crc=1234",
       "a hash field names no digest algorithm"},
      {"an action ID beyond 32 bits", "aid=4294967296,index=null,sha1=null,size=null,url=null",
       actionID},
      {"an index that is no number", "aid=5,index=one,sha1=null,size=null,url=u",
       "its index is not a whole number below 2^32, nor null"},
      {"a size beyond 64 bits", "aid=5,index=null" + sha1 + ",size=18446744073709551616,url=u",
       "its size is not a whole number below 2^64, nor null"},
      {"action ID and URL alone", "aid=5,index=null,sha1=null,size=null,url=u", noKind},
      {"dynamic without size", "aid=5,index=null" + sha1 + ",size=null,url=u", noKind},
      {"dynamic without hash", "aid=5,index=null,sha1=null,size=3,url=u", noKind},
      {"no action ID", "aid=null,index=1,sha1=null,size=null,url=u", noKind},
      {"NULL in capitals", "aid=NULL,index=null,sha1=null,size=null,url=null", actionID},
      {"a digest that is no hexadecimal", "aid=5,index=null,sha1=xyz,size=3,url=u",
       "a digest is not hexadecimal"},
      // A digest that reads as none is no digest: kept, it made a dynamic target that wrote back
      // as one without hash, which no longer read.
      {"an empty digest", "aid=5,index=null,sha1=,size=3,url=u", noDigest},
      {"an empty trailing digest", "aid=5,index=null,sha1=null,size=3,url=u,sha256=", noDigest},
      {"a digest longer than any",
       "aid=5,index=null,sha1=" + std::string(140, 'a') + ",size=3,url=u", noDigest},
      // A URL escaped to read "null" (or ending in a cut escape after it) wrote back as no URL.
      {"an escaped null URL", "aid=5,index=1,sha1=null,size=null,url=nul%6c", nullURL},
      {"a null URL with a cut escape", "aid=5,index=1,sha1=aaaa,size=2,url=null%0", nullURL},
      {"the empty text", "", fields},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseDownloadRequestTarget(c.text);
      // Reached only when parsing returned, which is itself the failure. An exception of another
      // type is not caught below and fails the test as well.
      ADD_FAILURE() << "read as a target";
    } catch (const NotADownloadRequestTarget& refused) {
      // The reason and the full message are compared separately, as the message is the reason
      // behind a fixed prefix.
      EXPECT_EQ(refused.Reason().StdString(), c.reason);
      EXPECT_EQ(refused.Message().StdString(), "Not a download request target: " + c.reason);
    }
  }
}

TEST(DownloadRequestTargetTest, PartsThatFitNoKindAreRefused) {
  // An action ID with a URL lacks the index of an indexed download and the digest and size of a
  // dynamic one, so the constructor refuses it just as the parser does.
  EXPECT_THROW(DownloadRequestTarget(5, std::nullopt, {}, std::nullopt, CopiedUString<UTF8>("u")),
               NotADownloadRequestTarget);
  EXPECT_THROW(DownloadRequestTarget(std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt),
               NotADownloadRequestTarget);
  // Has everything a dynamic download needs and an index besides. The index decides: the target is
  // indexed, and the digest and size are extras.
  const DownloadRequestTarget indexed(5, 1, {Hash(kSHA1OfABC, kSHA1NID)}, 9,
                                      CopiedUString<UTF8>("u"));
  EXPECT_TRUE(indexed.IsIndexed());
  EXPECT_FALSE(indexed.IsDynamic());
}

// Pairs in the key order, with what "<" says each way. Every target has an action ID, and every
// target with an index or a size a URL, so an absent action ID or URL never meets a present one.
TEST(DownloadRequestTargetTest, TheKeyOrderComparesFieldByField) {
  // One- and two-byte digests keep the comparisons readable; they are far shorter than a real
  // SHA-1. "aa" is a prefix of "aabb", which tests the rule for digests of unequal length.
  const OpenSSLHashValue a = Hash("aa", kSHA1NID);
  const OpenSSLHashValue b = Hash("bb", kSHA1NID);
  const OpenSSLHashValue ab = Hash("aabb", kSHA1NID);
  using T = DownloadRequestTarget;
  // Both directions are stated for each pair. False both ways means the two targets are equal as
  // keys, as with the two spellings "%7e" and "~" of one URL.
  const struct {
    const char* name;
    T first;
    T second;
    bool firstLess;
    bool secondLess;
  } cases[] = {
      {"a present size first", T::Indexed(1, 1, "u", std::nullopt, 5), T::Indexed(1, 1, "u"), true,
       false},
      {"action IDs unsigned", T::URLRequest(2), T::URLRequest(4000000000u), true, false},
      {"equal hash lists go on to size", T::Dynamic(1, a, 5, "u"), T::Dynamic(1, a, 6, "u"), true,
       false},
      {"hashes before size", T::Dynamic(1, b, 5, "u"), T::Dynamic(1, a, 6, "u"), false, true},
      {"a shorter prefix digest first", T::Dynamic(1, a, 5, "u"), T::Dynamic(1, ab, 5, "u"), true,
       false},
      {"a list that runs out first", T::Indexed(1, 1, "u"), T::Indexed(1, 1, "u", a), true, false},
      {"size before index", T::Indexed(1, 2, "u", std::nullopt, 5),
       T::Indexed(1, 1, "u", std::nullopt, 6), true, false},
      {"escapes of one URL are equal", T::Indexed(1, 1, "http://a/%7eu"),
       T::Indexed(1, 1, "http://a/~u"), false, false},
      {"a present index first", T::Indexed(1, 1, "u"), T::URLRequest(1), true, false},
      {"URLs by their bytes", T::Indexed(1, 1, "http://a/x"), T::Indexed(1, 1, "http://a/y"), true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.first < c.second, c.firstLess);
    // Asking the reverse as well catches an order that says "less" both ways, which would break
    // std::set.
    EXPECT_EQ(c.second < c.first, c.secondLess);
  }
  // A set of targets walks them in key order.
  const std::set<T> ordered = {T::URLRequest(3), T::Dynamic(1, b, 5, "u"), T::Indexed(1, 1, "u"),
                               T::Dynamic(1, a, 5, "u"), T::URLRequest(1)};
  std::vector<std::string> texts;
  for (const T& target : ordered) {
    texts.push_back(Format(target));
  }
  // Action ID 1 comes before 3. Within 1, the two targets without hashes precede those with one,
  // and of these two the one with an index comes first; then digest aa precedes bb. The insertion
  // order above is deliberately different.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "aid=1,index=1,sha1=null,size=null,url=u",
                       "aid=1,index=null,sha1=null,size=null,url=null",
                       "aid=1,index=null,sha1=aa,size=5,url=u",
                       "aid=1,index=null,sha1=bb,size=5,url=u",
                       "aid=3,index=null,sha1=null,size=null,url=null",
                   }));
}

TEST(DownloadRequestTargetTest, TheCRCIsTheComplementedCRC32OfTheDigestBytes) {
  // This digest is made from nine raw characters, while the next one is decoded from hexadecimal.
  // The sum runs over the bytes held, not over their hexadecimal text.
  EXPECT_EQ(DownloadStateCRC(OpenSSLHashValue("123456789", kMD5NID)), 4236843288u);
  EXPECT_EQ(DownloadStateCRC(Hash(kSHA1OfABC, kSHA1NID)), 2240495406u);
}

TEST(DownloadRequestTargetTest, DownloadsInProgressAreNamedByKind) {
  const FileLocation folder("ActiveDownloads");
  // A URL request is told apart by its action ID alone; an indexed download adds its index, and
  // its URL stays out of the name.
  EXPECT_EQ(DownloadFileName(folder, DownloadRequestTarget::URLRequest(17)).Text(),
            "ActiveDownloads/urlrequest_17");
  EXPECT_EQ(DownloadFileName(folder, DownloadRequestTarget::Indexed(17, 2, "u")).Text(),
            "ActiveDownloads/indexed_17_2");
  // Only the digest enters a dynamic download's name. The action ID 17, the size 3 and the URL
  // "../../etc" leave no trace in it, so the URL's dots and slashes cannot change the folder.
  EXPECT_EQ(DownloadFileName(folder, DownloadRequestTarget::Dynamic(17, Hash(kSHA1OfABC, kSHA1NID),
                                                                    3, "../../etc"))
                .Text(),
            "ActiveDownloads/dynamic_" + kSHA1OfABC);
}

}  // namespace
