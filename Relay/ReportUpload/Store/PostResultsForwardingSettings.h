#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// What the forwarders need to post batches to the parent: the face of the post-results
// configuration that they use. Values are read anew at every call unless the implementation says
// otherwise; durations are microseconds. Threads: any thread, as the implementation says.
class PostResultsForwardingSettings {
 public:
  virtual ~PostResultsForwardingSettings() = default;

  // How long reports may wait before a batch is posted.
  virtual std::int64_t GetResultTimeLimit() = 0;
  // The largest batch of reports, and of fast results, in bytes.
  virtual std::uint64_t GetResultSizeLimit() = 0;
  virtual std::uint64_t GetQueryResultSizeLimit() = 0;
  // Where batches are posted; empty when unset.
  virtual CopiedUString<UTF8> GetParentRelayURL() = 0;
  // How long posting may fail before a failed batch is given up.
  virtual std::int64_t GetPostTimeout() = 0;
  // The certificate to encrypt batches for (a copy the caller owns), or an empty holder: batches
  // then go unencrypted.
  virtual AutoX509 GetEncryptionCertificate() = 0;
  // The cipher of that encryption (libcrypto's, not owned).
  virtual const EVP_CIPHER* GetEncryptionCipher() = 0;
  // The report buffer's limits (BufferDirectoryMaxCount files, BufferDirectoryMaxSize bytes), of
  // which the batches set aside hold at most half (SetAsideBatches.h).
  virtual std::uint32_t GetBufferDirectoryMaxCount() = 0;
  virtual std::uint32_t GetBufferDirectoryMaxSize() = 0;
};
