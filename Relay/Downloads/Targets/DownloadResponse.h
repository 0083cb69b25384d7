#pragma once
#include <cstdint>
#include <optional>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Whether the answering relay has a download: 0 available there, 1 not yet.
using DownloadResponseStatus = std::int32_t;
inline constexpr DownloadResponseStatus kDownloadAvailable = 0;
inline constexpr DownloadResponseStatus kDownloadInProcess = 1;

// One line of a DownloadRequest reply: the key of a requested target (its first hash, action ID
// and index) and whether the answering relay has it. A plain value.
struct DownloadResponse {
  // From the target's first hash (none for an empty list), action ID and index.
  DownloadResponse(const DownloadRequestTarget& target, DownloadResponseStatus status);
  DownloadResponse(std::optional<OpenSSLHashValue> hash, std::optional<std::uint32_t> actionID,
                   std::optional<std::uint32_t> index, DownloadResponseStatus status);

  std::optional<OpenSSLHashValue> hash;
  std::optional<std::uint32_t> actionID;
  std::optional<std::uint32_t> index;
  DownloadResponseStatus status = kDownloadAvailable;

  // Matches reply lines to requested targets: hash, then action ID, then index, then status. Hashes
  // by digest bytes (unsigned, a proper prefix first); a present value before an absent one;
  // numbers unsigned, the status signed.
  friend bool operator<(const DownloadResponse& a, const DownloadResponse& b) noexcept;
};

// "aid={id|null},index={index|null},{algorithm}={hex}|hash=null,status={name}": the hash only when
// it has a digest and an algorithm; the status "Available", "InProcess", or "Unknown" for any other
// value. Digests in lower-case hexadecimal.
CopiedUString<UTF8> FormatDownloadResponse(const DownloadResponse& response);

// Reads a reply line. Fields are positional: the first two values are the action ID and the
// index ("null" absent, else a decimal number), then a hash field whose key names the algorithm
// ("hash" meaning sha1, any case for the others) and whose value is "null" or hexadecimal, then the
// status value "Available" (0), "InProcess" or "NotAvailable" (1); text after it is ignored. "null"
// and the status names are compared byte for byte. Raises NotADownloadResponse (the line as its
// message) for a missing "=", another status, or a line with neither both numbers, nor an action
// ID alone (a URL request's reply), nor a hash; NotANumeral and NumeralTooLarge for the numbers,
// OpenSSLBadHashValueAlgorithm for an unknown algorithm and InvalidHexDigit for the digest pass
// through as they are.
DownloadResponse ParseDownloadResponse(UText<UTF8> line);
