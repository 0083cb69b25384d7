/*
 * Checks how ReportKeyStore loads report keys from a directory and the encryption certificate from
 * a masthead. Each test points the key directory setting at a scratch folder, writes key files
 * into it, and calls the Load methods before asking for keys or the certificate. The certificate
 * depends on both sources: it is given out only when a decryption key is present. Log lines are
 * recorded, since a bad key file or masthead is reported there and does not fail the request.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Relay/ReportUpload/Store/Errors.h"
#include "Relay/ReportUpload/Store/ReportKeyStore.h"
#include "Relay/ReportUpload/Store/tests/ReportKeyTestSupport.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/RecordingLogWriter.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"
#include "tests/fakes/Interfaces/FakeReportCertificate.h"

namespace {

using namespace std::string_literals;

constexpr uid_t kNobody = 65534;

// A scratch key directory named by the setting.
struct KeyDirectory {
  KeyDirectory() {
    std::filesystem::create_directories(Path(""));
    SetKeyDirectory(Path(""));
  }
  std::string Path(const std::string& name) const { return scratch.Path("keys/" + name); }

  ScratchDirectory scratch;
};

// Makes a new duplicate at each call, because the caller owns and frees the result while the
// shared test PKI keeps its own.
AutoX509 RecipientCertificate() {
  return DuplicateX509(TestPKI::Instance().Encryption().certificate.Get());
}

TEST(ReportKeyStoreTest, KeyFileAddedWhileRunningCountsAtTheNextRequest) {
  const KeyDirectory keys;
  ReportKeyStore store(ReportCertificateSource::None());
  store.LoadDecryptionKeys();
  EXPECT_TRUE(store.GetDecryptionKeys().IsEmpty());
  // Written after LoadDecryptionKeys has found nothing; the next GetDecryptionKeys must notice it
  // without another load.
  WriteKeyFile(keys.Path("added.pvk"), TestPKI::Instance().Encryption());
  WriteKeyFile(keys.Path("ignored.key"), TestPKI::Instance().Signer());
  const ReportKeyList list = store.GetDecryptionKeys();
  // Only the .pvk file counts; the .key file holds a good pair but is passed over for its
  // extension.
  ASSERT_EQ(list.Size(), 1u);
  X509* const certificate = list.Pairs()[0].certificate.Get();
  EXPECT_EQ(X509_cmp(certificate, TestPKI::Instance().Encryption().certificate.Get()), 0);
  // Every request gets copies of its own.
  const ReportKeyList copy = store.GetDecryptionKeys();
  // Different pointers with equal content: a caller may free or change its list without touching
  // the store or another caller's list.
  EXPECT_NE(copy.Pairs()[0].certificate.Get(), certificate);
  EXPECT_NE(copy.Pairs()[0].key.Get(), list.Pairs()[0].key.Get());
  EXPECT_EQ(X509_cmp(copy.Pairs()[0].certificate.Get(), certificate), 0);
}

// Unreadable and unprotected key files are left out with a line each; the others still load. A
// file is unprotected when its group or others may read it, or when another account owns it (that
// row needs root to give the file away).
TEST(ReportKeyStoreTest, BadKeyFilesAreSkippedAndLogged) {
  const KeyDirectory keys;
  const CertificateAndKey& pair = TestPKI::Instance().Encryption();
  WriteKeyFile(keys.Path("good.pvk"), pair);
  // The names expected to be refused as not private. folder.pvk is a directory, created below, and
  // is reported with the same message as the files with loose permissions.
  std::vector<std::string> notPrivate = {"readable.pvk", "group.pvk", "folder.pvk"};
  WriteKeyFile(keys.Path("readable.pvk"), pair, kOwnerOnly | std::filesystem::perms::others_read);
  WriteKeyFile(keys.Path("group.pvk"), pair, kOwnerOnly | std::filesystem::perms::group_read);
  // Only root can give a file away, so the row and its expected line are added together or not at
  // all.
  if (::geteuid() == 0) {
    WriteKeyFile(keys.Path("stranger.pvk"), pair);
    ASSERT_EQ(::chown(keys.Path("stranger.pvk").c_str(), kNobody, kNobody), 0);
    notPrivate.push_back("stranger.pvk");
  } else {
    std::printf("Not root: the key file of another account is not tried.\n");
  }
  WriteFile(keys.Path("phrase.pvk"),
            ProtectedKeyPEM(pair.key.Get()) + CertificatePEM(pair.certificate.Get()));
  // Restricted to the owner, so that this file and the empty one pass the permission check and
  // fail on their content instead.
  std::filesystem::permissions(keys.Path("phrase.pvk"), kOwnerOnly);
  WriteFile(keys.Path("empty.pvk"), "");
  std::filesystem::permissions(keys.Path("empty.pvk"), kOwnerOnly);
  std::filesystem::create_directory(keys.Path("folder.pvk"));

  LogManagerRecording log({kCriticalChannel});
  ReportKeyStore store(ReportCertificateSource::None());
  store.LoadDecryptionKeys();
  EXPECT_EQ(store.GetDecryptionKeys().Size(), 1u);

  // A set, so that a line logged at the load and again at the request counts once.
  std::set<std::string> lines;
  for (const std::string& message : log.Messages()) {
    lines.insert(message);
  }
  // One line for each refused file plus one each for phrase.pvk and empty.pvk: five in all, or six
  // when run as root. good.pvk must add none.
  ASSERT_EQ(lines.size(), notPrivate.size() + 2);
  const std::string prefix = "Could not load encryption key from ";
  for (const std::string& name : notPrivate) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lines.count(prefix + keys.Path(name) + ": " +
                          ReportKeyFileNotPrivate().Message().StdString()),
              1u);
  }
  for (const char* name : {"phrase.pvk", "empty.pvk"}) {
    SCOPED_TRACE(name);
    // For these two only the start is compared; the reason after the file name is left open.
    const std::string start = prefix + keys.Path(name) + ": ";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.rfind(start, 0) == 0; }),
              1);
  }
}

// The masthead offers a certificate in both rounds, so the key file alone decides whether the
// store gives it out.
TEST(ReportKeyStoreTest, NoKeysMeansNoEncryptionCertificate) {
  for (const bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "a key" : "no key");
    const KeyDirectory keys;
    if (withKey) {
      WriteKeyFile(keys.Path("report.pvk"), TestPKI::Instance().Encryption());
    }
    FakeReportCertificate masthead;
    masthead.read = RecipientCertificate;
    ReportKeyStore store(masthead);
    store.LoadDecryptionKeys();
    store.LoadEncryptionCertificate();
    const AutoX509 certificate = store.GetEncryptionCertificate();
    EXPECT_EQ(static_cast<bool>(certificate), withKey);
  }
}

// A masthead that cannot be read is tried again at most once a minute, and the certificate read
// before stays in use meanwhile.
TEST(ReportKeyStoreTest, FailingMastheadIsReadAgainAfterAMinute) {
  const KeyDirectory keys;
  WriteKeyFile(keys.Path("report.pvk"), TestPKI::Instance().Encryption());
  FakeClock clock;
  const ScopedClock installed(clock);
  FakeReportCertificate masthead;
  // The fake counts a read before it calls this function, so the first read sees 1 and succeeds,
  // and each later one throws.
  masthead.read = [&masthead]() -> AutoX509 {
    if (masthead.reads == 1) {
      return RecipientCertificate();
    }
    throw std::runtime_error("masthead unreadable");
  };
  ReportKeyStore store(masthead);
  LogManagerRecording log({kCriticalChannel});
  store.LoadDecryptionKeys();
  store.LoadEncryptionCertificate();
  // The wait runs from the last read. At 61 seconds the certificate is due, and the second read
  // fails. At 120 seconds only 59 have passed since that failure, so nothing is read. At 122
  // seconds it is 61, and the third read is made.
  clock.Advance(61'000'000);
  EXPECT_TRUE(store.GetEncryptionCertificate());  // read and failed: the first one stays
  clock.Advance(59'000'000);
  EXPECT_TRUE(store.GetEncryptionCertificate());
  EXPECT_EQ(masthead.reads, 2);
  clock.Advance(2'000'000);
  EXPECT_TRUE(store.GetEncryptionCertificate());
  EXPECT_EQ(masthead.reads, 3);
  const std::string line =
      "Unable to load encryption certificate from action masthead: masthead unreadable";
  // One line for each of the two failed reads; the request answered without a read logs nothing.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{line, line}));
}

TEST(ReportKeyStoreTest, MissingKeyDirectoryIsCreated) {
  const ScratchDirectory scratch;
  SetKeyDirectory(scratch.Path("new/keys"));
  ReportKeyStore store(ReportCertificateSource::None());
  // The parent "new" does not exist yet, so the load throws. The same store succeeds once the
  // parent is there, so a failed load does not spoil it.
  EXPECT_THROW(store.LoadDecryptionKeys(), std::exception);  // one level only
  std::filesystem::create_directory(scratch.Path("new"));
  store.LoadDecryptionKeys();
  EXPECT_TRUE(std::filesystem::is_directory(scratch.Path("new/keys")));
}

}  // namespace
