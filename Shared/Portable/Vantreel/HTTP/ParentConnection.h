#pragma once
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestSender.h"
#include "Shared/Portable/Vantreel/OpenSSL/ClientCredentials.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// One client connection of the parent requester (RelayHTTPRequester.h): the URL it was made for,
// the client credentials its TLS set-up presents, the options of its request and the sender that
// keeps libcurl's connection open between requests. Made for one request; afterwards either kept
// in the requester's pool or destroyed, which closes its connection.
// Ownership: owns the credentials, which its options' certificate and key fields point into, and
// the options, which its sender refers to. Threads: used by one request at a time; the pool hands
// it from thread to thread.
class ParentConnection {
 public:
  ParentConnection(UText<UTF8> url, const HTTPRequestOptions& options,
                   std::optional<ClientCredentials> credentials);
  ParentConnection(const ParentConnection&) = delete;
  ParentConnection& operator=(const ParentConnection&) = delete;

  UText<UTF8> URL() const noexcept { return url_.Text(); }
  // The options of the next request; the sender reads them when it sends.
  HTTPRequestOptions& Options() noexcept { return options_; }
  HTTPRequestSender& Sender() noexcept { return sender_; }

  // Prepares a pooled connection for its next request: the new credentials replace (and release)
  // the earlier ones, and a copy of the options replaces its options. The open connection stays.
  void Renew(const HTTPRequestOptions& options, std::optional<ClientCredentials> credentials);

  // The monotonic time (the requester's clock) at which it was last returned to the pool; 0 before.
  std::int64_t LastUsed() const noexcept { return lastUsed_; }
  void SetLastUsed(std::int64_t time) noexcept { lastUsed_ = time; }

 private:
  CopiedUString<UTF8> url_;
  std::optional<ClientCredentials> credentials_;
  HTTPRequestOptions options_;
  HTTPRequestSender sender_;
  std::int64_t lastUsed_ = 0;
};
