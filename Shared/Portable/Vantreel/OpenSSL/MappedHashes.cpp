/*
 * Looks up and builds the SHA-256 and SHA-1 pair of a file. The lookups go through Member, which
 * picks the stored digest by NID and gives null when there is none; Matches turns that null into
 * false, while the getters raise NoSuchMappedHash through RequireMember.
 */
#include "Shared/Portable/Vantreel/OpenSSL/MappedHashes.h"

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"

namespace {

const OpenSSLHashValue* Member(const MappedHashes& hashes, std::int32_t nid) {
  switch (nid) {
    case kSHA256NID:
      return hashes.sha256.Get();
    case kSHA1NID:
      return hashes.sha1.Get();
    default:
      return nullptr;
  }
}

const OpenSSLHashValue& RequireMember(const MappedHashes& hashes, std::int32_t nid) {
  const OpenSSLHashValue* member = Member(hashes, nid);
  if (member == nullptr) {
    throw NoSuchMappedHash();
  }
  return *member;
}

}  // namespace

bool MappedHashes::Matches(const OpenSSLHashValue& value) const {
  const OpenSSLHashValue* member = Member(*this, value.AlgorithmNID());
  return member != nullptr && *member == value;
}

// The argument only selects the algorithm: the stored digest of that kind is returned, whether or
// not it equals the argument.
const OpenSSLHashValue& MappedHashes::Get(const OpenSSLHashValue& value) const {
  return RequireMember(*this, value.AlgorithmNID());
}

OpenSSLHashValue MappedHashes::SHA1() const { return RequireMember(*this, kSHA1NID); }

OpenSSLHashValue MappedHashes::SHA256() const { return RequireMember(*this, kSHA256NID); }

MappedHashes MakeSHA256AndSHA1Hashes(const FileLocation& file, const OpenSSLHashValue* known) {
  MappedHashes hashes;
  if (known != nullptr && !known->IsEmpty() && known->AlgorithmNID() != 0) {
    // The known digest is copied as given, so the caller vouches that it belongs to this file;
    // only the other one is computed.
    if (known->AlgorithmNID() == kSHA256NID) {
      hashes.sha256 = ClonePtr<OpenSSLHashValue>(*known);
      hashes.sha1 = ClonePtr<OpenSSLHashValue>(ComputeOpenSSLHash(file, SHA1Digest()));
    } else if (known->AlgorithmNID() == kSHA1NID) {
      hashes.sha256 = ClonePtr<OpenSSLHashValue>(ComputeOpenSSLHash(file, SHA256Digest()));
      hashes.sha1 = ClonePtr<OpenSSLHashValue>(*known);
    }
    return hashes;
  }
  HashSet both;
  ComputeHashes(file, HashAlgorithmSet(kSHA1NID, kSHA256NID), both);
  // Receiver cannot give null here, since ComputeHashes has just made a member for both NIDs.
  hashes.sha256 = ClonePtr<OpenSSLHashValue>(both.Receiver(kSHA256NID)->HashValue());
  hashes.sha1 = ClonePtr<OpenSSLHashValue>(both.Receiver(kSHA1NID)->HashValue());
  return hashes;
}
