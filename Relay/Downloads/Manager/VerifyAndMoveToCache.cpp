/*
 * Checks a downloaded file against the digests and size recorded for its target, then hands it to
 * the cache. The expected values come from the target itself when it is dynamic, otherwise from
 * the state's row for its action and index. A mismatch deletes the file and throws before the
 * state or the cache is touched.
 */
#include "Relay/Downloads/Manager/VerifyAndMoveToCache.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/Manager/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/MappedHashes.h"

namespace {

// Limited to SHA-1 and SHA-256, the two the cache pair needs; a digest of another algorithm is
// ignored and, if requested, computed from the file.
bool IsKnownDigest(const std::optional<OpenSSLHashValue>& digest) {
  return digest.has_value() && !digest->IsEmpty() &&
         (digest->AlgorithmNID() == kSHA1NID || digest->AlgorithmNID() == kSHA256NID);
}

}  // namespace

void VerifyAndMoveToCache(const DownloadRequestTarget& target, const FileLocation& file,
                          DownloadState& state, DownloadCache& cache,
                          const std::optional<OpenSSLHashValue>& transferDigest,
                          std::size_t* fileReads) {
  VYD_REQUIRE(!target.IsURLRequest());
  std::vector<OpenSSLHashValue> requested;
  if (target.IsDynamic()) {
    requested = target.Hashes();
  } else if (const std::optional<OpenSSLHashValue> stored =
                 state.GetIndexedHash(*target.ActionID(), *target.Index())) {
    // Without a stored digest the list stays empty, and just the size, if one is known, is
    // checked.
    requested.push_back(*stored);
  }

  // One pass over the file for the pair and every requested algorithm but the one known already.
  const bool known = IsKnownDigest(transferDigest);
  HashAlgorithmSet algorithms(kSHA1NID, kSHA256NID);
  for (const OpenSSLHashValue& digest : requested) {
    algorithms.Add(digest.AlgorithmNID());
  }
  // With a known SHA-1 and a requested SHA-256, for example, SHA-256 alone is computed. The set is
  // never empty, since at most one of the pair can be known.
  HashAlgorithmSet toCompute;
  for (const std::int32_t nid : algorithms) {
    if (!known || nid != transferDigest->AlgorithmNID()) {
      toCompute.Add(nid);
    }
  }
  HashSet computed;
  if (fileReads != nullptr) {
    ++*fileReads;
  }
  ComputeHashes(file, toCompute, computed);
  // Valid for the algorithms gathered above: the transfer's digest is returned as given, the
  // others come from the file pass.
  const auto actual = [&](std::int32_t nid) {
    if (known && nid == transferDigest->AlgorithmNID()) {
      return *transferDigest;
    }
    return computed.Receiver(nid)->HashValue();
  };
  MappedHashes pair;
  pair.sha1 = ClonePtr<OpenSSLHashValue>(actual(kSHA1NID));
  pair.sha256 = ClonePtr<OpenSSLHashValue>(actual(kSHA256NID));

  for (const OpenSSLHashValue& digest : requested) {
    if (digest.IsEmpty() || digest.AlgorithmNID() == 0) {
      continue;  // "sha1:null": the signed list gave no digest; the size decides
    }
    const OpenSSLHashValue found = actual(digest.AlgorithmNID());
    if (!(found == digest)) {
      RemoveQuietly(file);
      throw DownloadHashFailure(digest, found);
    }
  }

  // No expected size means that any size passes.
  const std::optional<std::uint64_t> expectedSize =
      target.IsDynamic() ? target.Size()
                         : state.GetIndexedSize(*target.ActionID(), *target.Index());
  const std::uint64_t actualSize = FileItem(file).Size();
  if (expectedSize.has_value() && *expectedSize != actualSize) {
    RemoveQuietly(file);
    throw DownloadSizeFailure(*expectedSize, actualSize);
  }

  // Runs after both checks, so a row that had no digest or size gains those of the accepted file.
  if (target.IsIndexed()) {
    const bool preferSHA256 =
        DigestNIDFromName(LastUsableDigestName(
                              AuthorizedDigestAlgorithms::Instance().PreferredAlgorithms())
                              .Text()) == kSHA256NID;
    state.SetIndexedHash(*target.ActionID(), *target.Index(),
                         preferSHA256 ? pair.SHA256() : pair.SHA1());
    state.SetIndexedSize(*target.ActionID(), *target.Index(), actualSize);
  }
  cache.Add(file, pair);
}
