#pragma once
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Relay/Interfaces/SiteMastheadLookup.h"
#include "tests/fakes/FileLists/FileListTestSupport.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/ArchiveWriter.h"
#include "tests/fakes/PKI/SMIMETestSupport.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"

// Signed site lists for the tests: files given by name and bytes, listed with their sha256 hash.

using ListedFiles = std::vector<std::pair<std::string, std::string>>;

inline std::string SHA256HexForTest(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The list document of the version; each entry carries the size and the hash of the given bytes.
inline std::string SiteListForTest(std::uint32_t version, const ListedFiles& files) {
  std::vector<std::string> entries;
  for (const auto& [name, bytes] : files) {
    entries.push_back(FileEntry(name, {{"size", std::to_string(bytes.size())},
                                       {"hashinfo", "sha256," + SHA256HexForTest(bytes)}}));
  }
  return ListDocument({{"version", std::to_string(version)}}, entries);
}

// The document signed by the signer, as an S/MIME message.
inline std::string SignedForTest(const std::string& document, const CertificateAndKey& signer) {
  const AutoPKCS7 signature = SignDetachedForTest(document, {{signer, EVP_sha256()}});
  return SignedMessageForTest(document, signature.Get(), HashAlgorithmSet(kSHA256NID));
}

// An archive file of the entries (name to bytes), as an archived site is delivered, every entry
// stamped with the time given.
inline void WriteArchiveForTest(const FileLocation& path,
                                const std::map<std::string, std::string>& entries, Time stamp) {
  WindowsPlatform::FileWritingPath file(path,
                                        WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
  WriteRoom::Uncounted room;
  ArchiveWriter writer(file, false, false, room);
  for (const auto& [name, bytes] : entries) {
    writer.BeginFile(UText<UTF8>(name), stamp, bytes.size())
        .Write(bytes.data(), bytes.data() + bytes.size());
  }
  writer.Finish();
}

// A site certificate of another site, issued by the test registrar.
inline const CertificateAndKey& OtherSiteForTest() {
  static const CertificateAndKey* other = new CertificateAndKey(
      TestCertificateBuilder()
          .Subject({{NID_commonName, "Relay Test Other Site"}, {kNameNID, "Sitename:othersite"}})
          .Serial(31)
          .CA()
          .IssuedBy(TestPKI::Instance().Registrar())
          .Build());
  return *other;
}

// A lookup that answers the test site's masthead for every URL but "http://h/nomasthead", for
// which it raises; made with none (`Nowhere()`), it raises for every URL. Its revocation store is
// the one it is given, else one of its own.
class FakeSiteMastheadLookup : public SiteMastheadLookup {
 public:
  FakeSiteMastheadLookup() : FakeSiteMastheadLookup(SiteMastheadStateForTest(), nullptr) {}
  explicit FakeSiteMastheadLookup(RevocationStore& revocations)
      : FakeSiteMastheadLookup(SiteMastheadStateForTest(), &revocations) {}
  static FakeSiteMastheadLookup Nowhere() { return FakeSiteMastheadLookup(nullptr, nullptr); }

  std::shared_ptr<const SignatureVerificationState> FindSiteMasthead(UText<UTF8> url) override {
    if (masthead_ == nullptr || url == UText<UTF8>("http://h/nomasthead")) {
      throw ExceptionPL("no masthead governs the site");
    }
    return masthead_;
  }
  RevocationStore& Revocations() override { return *revocations_; }

 private:
  FakeSiteMastheadLookup(std::shared_ptr<const SignatureVerificationState> masthead,
                         RevocationStore* revocations)
      : masthead_(std::move(masthead)),
        own_(revocations == nullptr ? std::make_unique<RevocationStore>() : nullptr),
        revocations_(revocations == nullptr ? own_.get() : revocations) {}

  std::shared_ptr<const SignatureVerificationState> masthead_;
  std::unique_ptr<RevocationStore> own_;
  RevocationStore* revocations_;
};

// While it lives, the trust anchors file (in the scratch folder) holds the test PKI's Root and
// Registrar as the current pair and a legacy pair, as WithTrustAnchors sets them.
class TrustAnchorsForTest {
 public:
  explicit TrustAnchorsForTest(const ScratchDirectory& scratch)
      : legacy_(MakeLegacyAnchorsForTest()) {
    WriteTrustAnchorsForTest(scratch, DefaultTrustAnchorsForTest(legacy_));
  }

 private:
  LegacyAnchorsForTest legacy_;
};
