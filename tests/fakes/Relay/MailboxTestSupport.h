#pragma once
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/Mailbox/MailboxDirList.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Mailbox/MailboxStorage.h"
#include "Relay/Mailbox/RelayMailboxDatabase.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "tests/fakes/HTTP/FixedBodySizeLimit.h"
#include "tests/fakes/Interfaces/FakeActionSiteMasthead.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/PKI/TestPKISupport.h"
#include "tests/fakes/PKI/TestSignature.h"
#include "tests/fakes/Relay/FakeRegistrationList.h"
#include "tests/fakes/ScratchDirectory.h"

// The parts the notification queue is built on, made before it.
struct MailboxNotificationParts {
  FakeRegistrationList unusedRegistrations;
  ClientRegisterSettings settings;
  HTTPRequester unusedRequester;
  FakeActionSiteMasthead noMasthead;
};

// A notification queue that sends nothing and records the mailbox versions it is given, as
// "{id}:{many-version}". Threads: any.
class RecordingMailboxNotifications : private MailboxNotificationParts,
                                      public OutgoingNotificationQueue {
 public:
  RecordingMailboxNotifications()
      : OutgoingNotificationQueue(unusedRegistrations, settings, unusedRequester, noMasthead) {}

  void NotifyMailboxes(const std::vector<MailboxVersionItem>& items) override {
    const std::lock_guard<std::mutex> hold(lock_);
    for (const MailboxVersionItem& item : items) {
      told_.push_back(std::to_string(item.computerID) + ":" +
                      FormatManyVersion(item.version).Text().StdString());
    }
  }
  std::vector<std::string> Told() {
    const std::lock_guard<std::mutex> hold(lock_);
    return told_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> told_;
};

// The epoch the tests' mailboxes carry, whole seconds.
inline constexpr Time kMailboxEpoch = 1'700'000'000'000'000;

// A file record of the response whose content is `content`.
inline MailboxFileRecord MailboxFile(std::uint64_t fileID, const std::string& content) {
  MailboxFileRecord file;
  file.fileID = fileID;
  file.sha1 = HashBytes(SHA1Digest(), UText<UTF8>(std::string_view(content)));
  file.attributes.push_back({CopiedUString<UTF8>("Name"), CopiedUString<UTF8>("f")});
  return file;
}

// A mailbox listing the files, with certificate 1 and no signature.
inline MailboxRecord MailboxOf(std::uint64_t computerID, ManyVersion version,
                               const std::vector<std::uint64_t>& fileIDs = {},
                               std::uint32_t certificate = 1) {
  MailboxRecord mailbox;
  mailbox.computerID = computerID;
  mailbox.version = version;
  mailbox.timestamp = kMailboxEpoch;
  mailbox.certificate = certificate;
  for (const std::uint64_t fileID : fileIDs) {
    mailbox.files.push_back({fileID, ""});
  }
  return mailbox;
}

// What the parent signs of a listing and the relay keeps: the signer's encrypted digest, signed
// with sha256 by the signer (the test PKI's unless another is given) with the signing time and the
// intended site.
inline std::string MailboxSignatureForTest(const std::string& listing, const std::string& site,
                                           Time timestamp,
                                           const CertificateAndKey& signer =
                                               TestPKI::Instance().Signer()) {
  const AutoPKCS7 signed_ = SignDetachedForTest(
      listing, {{signer, EVP_sha256()}}, {},
      [&](PKCS7_SIGNER_INFO* signerInfo, std::size_t) {
        ASN1_TIME* time = ASN1_TIME_set(nullptr, timestamp / kMicrosecondsPerSecond);
        ASSERT_NE(time, nullptr);
        ASSERT_EQ(PKCS7_add_signed_attribute(signerInfo, NID_pkcs9_signingTime,
                                             ASN1_STRING_type(time), time),
                  1);
        ASN1_OCTET_STRING* text = ASN1_OCTET_STRING_new();
        ASSERT_EQ(ASN1_OCTET_STRING_set(text, reinterpret_cast<const unsigned char*>(site.data()),
                                        static_cast<int>(site.size())),
                  1);
        ASSERT_EQ(PKCS7_add_signed_attribute(signerInfo, IntendedSiteObject(),
                                             V_ASN1_OCTET_STRING, text),
                  1);
      });
  const ASN1_OCTET_STRING* digest =
      sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(signed_.Get()), 0)->enc_digest;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(digest)),
                     static_cast<std::size_t>(ASN1_STRING_length(digest)));
}

// The mailbox state of a relay whose registrations the test sets before Make, with the real
// database in a scratch root and a plain requester.
struct MailboxStateFixture {
  MailboxStateFixture() { StartOpenSSLOnce(); }

  ScratchDirectory scratch;
  FileLocation folder = scratch.Location("mailbox");
  // The volume's free space as the mailbox gathers and the database read it: the real one unless a
  // test says otherwise.
  VolumeSpaceRead volume = &ReadVolumeSpace;
  VolumeRoom room{[this](const FileLocation& location) { return volume(location); }};
  RelayMailboxDatabase database{folder, room};
  FakeRegistrationList registrations;
  RecordingMailboxNotifications notifications;
  HTTPRequester requester;
  // The body size limit the mailboxes are sized by: the setting's default, 100 MB.
  FixedBodySizeLimit bodyLimit{100ull << 20};
  std::unique_ptr<MailboxState> state;

  // Stores a mailbox of the computer at the version, listing one file, signed as the parent signs
  // it, with the signer's certificate on disk as certificate 3.
  void StoreSignedMailbox(std::uint64_t computerID, ManyVersion version) {
    MailboxResponse response(kMailboxEpoch);
    response.files[1] = MailboxFile(1, "action");
    MailboxRecord mailbox = MailboxOf(computerID, version, {1}, 3);
    mailbox.files.front().encryptedData = "\x01\x02";
    mailbox.signatureAlgorithm = NID_sha256;
    std::string listing;
    StringReceiver output(listing);
    MailboxDirList(output, kMailboxEpoch, mailbox, response.files);
    mailbox.signature =
        MailboxSignatureForTest(listing, "mailboxsite" + std::to_string(computerID), kMailboxEpoch);
    response.mailboxes = {mailbox};
    database.CommitMailboxes(response);
    const FileLocation certificate = MailboxStorage::CertificatePath(folder, 3);
    CreateDirectoryChain(certificate.Parent());
    WriteFile(certificate.Text().StdString(),
              CertificatePEM(TestPKI::Instance().Signer().certificate.Get()));
  }

  MailboxState& Make() {
    state = std::make_unique<MailboxState>(folder, database, registrations, notifications,
                                           requester, room, bodyLimit);
    return *state;
  }
};
