/*
 * Checks that a detached PKCS#7 signature rebuilt from separate parts verifies in libcrypto for
 * exactly the listing, second and computer it was made for. Listing produces the signed bytes,
 * SignatureByParent signs them under a site name, Rebuilt assembles the structure around that
 * signature, and Verifies hands it to PKCS7_verify.
 */
#include "Relay/Mailbox/MailboxSignature.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <string>

#include "Relay/Mailbox/MailboxDirList.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/PKI/TestSignature.h"
#include "tests/fakes/Relay/MailboxTestSupport.h"

namespace {

// Whole seconds and a fraction that the signer's time drops.
constexpr Time kTimestamp = 1'594'717'503'250'000;
constexpr std::uint64_t kComputerID = 1'234'567;

// The mailbox and the file table must both hold file 1: the mailbox refers to the file by ID and
// the table gives its attributes.
std::string Listing() {
  MailboxRecord mailbox;
  mailbox.version = {1, 2};
  mailbox.timestamp = kTimestamp;
  mailbox.files = {{1, "\x01\x02\x03"}};
  MailboxFileTable files;
  files[1].fileID = 1;
  files[1].attributes.push_back({CopiedUString<UTF8>("Name"), CopiedUString<UTF8>("a")});
  std::string bytes;
  StringReceiver output(bytes);
  MailboxDirList(output, 0, mailbox, files);
  return bytes;
}

std::string SignatureByParent(const std::string& listing, const std::string& site) {
  return MailboxSignatureForTest(listing, site, kTimestamp);
}

// libcrypto's own check of a detached signature, without a chain.
bool Verifies(PKCS7* structure, const std::string& listing) {
  // The BIO reads the string's memory without copying it, so `listing` must outlive it.
  BIO* data = BIO_new_mem_buf(listing.data(), static_cast<int>(listing.size()));
  // PKCS7_NOVERIFY leaves out the certificate chain alone; digest and signature are still checked.
  // PKCS7_BINARY keeps line ends from being translated.
  const int result =
      PKCS7_verify(structure, nullptr, nullptr, data, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY);
  BIO_free(data);
  // A failed check leaves entries in the thread's error queue, where a later libcrypto call could
  // take them for its own.
  ERR_clear_error();
  return result == 1;
}

AutoPKCS7 Rebuilt(std::uint64_t computerID, Time timestamp, const std::string& listing,
                  const std::string& signature) {
  return MailboxSignature::Rebuild(
      computerID, timestamp, HashBytes(SHA256Digest(), UText<UTF8>(std::string_view(listing))),
      SHA256Digest(), TestPKI::Instance().Signer().certificate.Get(),
      UText<UTF8>(std::string_view(signature)));
}

TEST(MailboxSignatureTest, TheRebuiltSignatureVerifiesOnlyTheSignedListing) {
  const std::string listing = Listing();
  // The site name is "mailboxsite" followed by the computer ID in decimal.
  const std::string signature = SignatureByParent(listing, "mailboxsite1234567");
  EXPECT_TRUE(Verifies(Rebuilt(kComputerID, kTimestamp, listing, signature).Get(), listing));

  std::string changed = listing;
  changed[changed.size() / 2] ^= 1;
  struct Case {
    const char* name;
    std::uint64_t computerID;
    Time timestamp;
    std::string listing;
  };
  // The time moves by a whole second because a change within the second would be dropped and still
  // verify.
  const Case cases[] = {
      {"OneByteOfTheListing", kComputerID, kTimestamp, changed},
      {"OneSecondLater", kComputerID, kTimestamp + kMicrosecondsPerSecond, listing},
      {"AnotherComputer", kComputerID + 1, kTimestamp, listing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The listing handed in here is also the one verified, so the digest in the structure matches
    // its content and the signature alone has to fail.
    const AutoPKCS7 rebuilt = Rebuilt(c.computerID, c.timestamp, c.listing, signature);
    EXPECT_FALSE(Verifies(rebuilt.Get(), c.listing));
  }
}

TEST(MailboxSignatureTest, ComputerZeroIsTheSiteMailboxsite0) {
  // Zero is an ordinary ID here: it gives the site a 0 at its end, not an empty suffix.
  const std::string listing = Listing();
  const std::string signature = SignatureByParent(listing, "mailboxsite0");
  EXPECT_TRUE(Verifies(Rebuilt(0, kTimestamp, listing, signature).Get(), listing));
}

}  // namespace
