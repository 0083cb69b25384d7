/*
 * Tests lists of digest names: parsing them from text, comparing them, and using them to allow or
 * choose a digest. List and Names convert between plain strings and the list type so that results
 * compare easily. AuthorizedDigestAlgorithms is one object for the whole process, so a test that
 * sets its lists holds an AuthorizedListsGuard. The signed-message names go through a receiver
 * that is fed in blocks between Begin and End.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/DigestAlgorithmListParser.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"

namespace {

DigestAlgorithmList List(std::vector<std::string> names) {
  DigestAlgorithmList list;
  for (const std::string& name : names) {
    list.emplace_back(name);
  }
  return list;
}

std::vector<std::string> Names(const DigestAlgorithmList& list) {
  std::vector<std::string> names;
  for (const CopiedUString<UTF8>& name : list) {
    names.push_back(name.Text().StdString());
  }
  return names;
}

// The process-wide lists as a test found them, put back when it ends.
class AuthorizedListsGuard {
 public:
  AuthorizedListsGuard()
      : download_(AuthorizedDigestAlgorithms::Instance().PreferredAlgorithms()),
        signature_(AuthorizedDigestAlgorithms::Instance().AllowedAlgorithms()) {}
  // Runs on every way out of the test, a failed assertion included. Without it later tests would
  // see the changed lists.
  ~AuthorizedListsGuard() { AuthorizedDigestAlgorithms::Instance().Set(download_, signature_); }

 private:
  DigestAlgorithmList download_;
  DigestAlgorithmList signature_;
};

TEST(DigestAlgorithmListTest, MastheadTextSplitsAtSemicolons) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  // Spaces around a name are cut, but a tab before a semicolon stays part of it. A name left out
  // between two semicolons is kept as an empty entry, while a semicolon at the end adds none.
  const Case cases[] = {
      {" sha256 ; sha1 ", {"sha256", "sha1"}},
      {"sha256;;sha1", {"sha256", "", "sha1"}},
      {"", {}},
      {" \t ", {}},
      {"sha256;", {"sha256"}},
      {"a b ;c", {"a b", "c"}},
      {"sha256\t;sha1", {"sha256\t", "sha1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Names(DigestAlgorithmListParser::Parse(c.text)), c.names);
  }
}

TEST(DigestAlgorithmListTest, ListsCompareByAlgorithmAndAppendOnlyKnownNames) {
  // Names are compared by the digest they stand for. The spellings SHA-256 and sha256 agree, and x
  // and y agree because neither has a digest.
  EXPECT_TRUE(SameDigestAlgorithmLists(List({"SHA-256", "x"}), List({"sha256", "y"})));
  // Order counts, since the lists express a preference.
  EXPECT_FALSE(SameDigestAlgorithmLists(List({"sha256", "sha1"}), List({"sha1", "sha256"})));
  EXPECT_FALSE(SameDigestAlgorithmLists(List({"sha256"}), List({"sha256", "sha1"})));

  DigestAlgorithmList list;
  AppendDigestAlgorithmName(list, "RSA-SHA1");
  // The name is kept as it was written, not changed to a standard spelling.
  EXPECT_EQ(Names(list), std::vector<std::string>{"RSA-SHA1"});
  try {
    AppendDigestAlgorithmName(list, "sha3");
    ADD_FAILURE();
  } catch (const InvalidHashAlgorithmName& failure) {
    EXPECT_STREQ(failure.what(), "Invalid hash algorithm name (sha3)");
  }
}

// The "micalg" parameter of a signed message.
TEST(DigestAlgorithmListTest, MicalgNamesBecomeASetInAnyBlocks) {
  const std::string text = "SHA1, sha-256,foo";
  // Small blocks split names across writes, so the receiver has to carry an unfinished name over.
  // The end is clipped: with blocks of 3 the last one covers 15 to 17, not 18.
  for (const std::size_t block : {1, 2, 3, 1024}) {
    SCOPED_TRACE(block);
    // Starts with MD5 in the set to show that earlier contents do not survive.
    HashAlgorithmSet set(kMD5NID);
    HashAlgorithmReceiver receiver(set);
    receiver.Begin();
    for (std::size_t at = 0; at < text.size(); at += block) {
      receiver.Write(text.data() + at, text.data() + std::min(text.size(), at + block));
    }
    receiver.End();
    EXPECT_EQ(set, HashAlgorithmSet(kSHA1NID, kSHA256NID));
  }

  // A name over 20 bytes comes from a peer: it is cut, matches no digest and is left out.
  HashAlgorithmSet set;
  HashAlgorithmReceiver receiver(set);
  // The last name is sha-256 with 14 zeros, 21 characters and so one over the limit. Neither it
  // nor the 30 letters may add a digest.
  const std::string longNames =
      "sha1," + std::string(30, 'a') + ",sha-256,sha-256" + std::string(14, '0');
  receiver.Begin();
  receiver.Write(longNames.data(), longNames.data() + longNames.size());
  receiver.End();
  EXPECT_EQ(set, HashAlgorithmSet(kSHA1NID, kSHA256NID));
}

TEST(AuthorizedDigestAlgorithmsTest, SetKeepsOnlyNamesWithADigest) {
  StartOpenSSLForTest();
  // Made before the first Set, as it must copy the lists while they are untouched.
  const AuthorizedListsGuard restore;
  AuthorizedDigestAlgorithms& lists = AuthorizedDigestAlgorithms::Instance();
  lists.Set(List({"sha256", "sha1"}), List({"sha256", "sha1"}));
  EXPECT_TRUE(lists.IsAllowedName("SHA256"));
  EXPECT_EQ(AuthorizedDigestForHash(HashValueFromHex("00", kSHA1NID)), SHA1Digest());
  EXPECT_EQ(AuthorizedDigestForHash(HashValueFromHex("00", kMD5NID)), nullptr);

  lists.Set(List({"SHA512", "pgp-sha1", "whirlpool"}), List({"sha3", "sha", ""}));
  // Unknown names are dropped without an exception, unlike in AppendDigestAlgorithmName.
  EXPECT_EQ(Names(lists.PreferredAlgorithms()), std::vector<std::string>{"SHA512"});
  // No allowed name was known, so the list is empty and allows nothing; it does not fall back to
  // the earlier one.
  EXPECT_TRUE(lists.AllowedAlgorithms().empty());
  for (const char* name : {"sha256", "sha1", "sha3", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(lists.IsAllowedName(name));
  }
  EXPECT_FALSE(lists.IsAllowedHash(HashValueFromHex("00", kSHA256NID)));
  // A hash value without an algorithm is an error, not merely a hash that is not allowed.
  EXPECT_THROW(lists.IsAllowedHash(OpenSSLHashValue()), InvalidHashAlgorithmNID);
}

TEST(AuthorizedDigestAlgorithmsTest, PreferenceWalksTheNames) {
  StartOpenSSLForTest();
  // The last name with a digest wins and unknown names are skipped: sha384 followed by sha3 gives
  // sha384. When none is left the answer is sha1.
  EXPECT_EQ(LastUsableDigestName({}), "sha1");
  EXPECT_EQ(LastUsableDigestName(List({"sha256", "sha1"})), "sha1");
  EXPECT_EQ(LastUsableDigestName(List({"sha1", "sha256"})), "sha256");
  EXPECT_EQ(LastUsableDigestName(List({"sha384", "sha3"})), "sha384");
  EXPECT_EQ(LastUsableDigestName(List({"sha3"})), "sha1");

  const OpenSSLHashValue values[] = {OpenSSLHashValue(), HashValueFromHex("01", kSHA1NID),
                                     HashValueFromHex("02", kSHA256NID),
                                     HashValueFromHex("03", kSHA256NID)};
  // The order of the names decides, not that of the values. sha3 is skipped, then SHA256 takes the
  // first value of its kind, index 2 and not 3.
  EXPECT_EQ(SelectPreferredHash(List({"sha3", "SHA256", "sha1"}), values), &values[2]);
  EXPECT_EQ(SelectPreferredHash(List({"sha1", "sha256"}), values), &values[1]);
  EXPECT_EQ(SelectPreferredHash(List({"sha512", "md5"}), values), nullptr);
  // Holds only while earlier tests put the process-wide lists back.
  EXPECT_EQ(Names(AuthorizedDigestAlgorithms::Instance().PreferredAlgorithms()),
            (std::vector<std::string>{"sha256", "sha1"}));
}

}  // namespace
