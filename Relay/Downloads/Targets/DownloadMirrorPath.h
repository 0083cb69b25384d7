#pragma once
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The kinds of path below the downloads URL path ("/qzmirror/downloads") that children ask for.
enum class DownloadMirrorPathKind : std::uint32_t {
  kNotADownloadPath = 0,
  kActionDownloadList = 1,  // {action}/dl_{action}[_anything]: the action's download request file
  kIndexedDownload = 2,     // {action}/{index}
  kDigestDownload = 3,      // {algorithm}/{hex digest}
};

// What a mirror path names. The accessors raise NoSuchDownloadURLComponent for a part the path
// does not have. Threads: a plain value.
class DownloadMirrorPath {
 public:
  DownloadMirrorPath() = default;
  DownloadMirrorPath(DownloadMirrorPathKind kind, std::optional<std::uint32_t> actionID,
                     std::optional<std::uint32_t> index, std::optional<OpenSSLHashValue> hash)
      : kind_(kind), actionID_(actionID), index_(index), hash_(hash) {}

  DownloadMirrorPathKind Kind() const noexcept { return kind_; }
  std::uint32_t ActionID() const;
  std::uint32_t Index() const;
  const OpenSSLHashValue& Hash() const;

 private:
  DownloadMirrorPathKind kind_ = DownloadMirrorPathKind::kNotADownloadPath;
  std::optional<std::uint32_t> actionID_;
  std::optional<std::uint32_t> index_;
  std::optional<OpenSSLHashValue> hash_;
};

// Reads a request path against the downloads URL path. The request's first segments must equal
// the downloads path's byte for byte; the next one (an empty one skipped once) is either a digest
// algorithm name (any name the digest table knows, any case) followed by the digest in hexadecimal
// (40 digits for sha1, 64 for sha256, a whole number of bytes from 1 to 64 for the others), or an
// action ID from 1 to 4294967295 followed by an index (0 included) or by "dl_" and the same action
// ID, optionally followed by "_" and anything. That second segment is the last: a path that goes on
// after it (a further segment, or a "/" that makes it a folder, as "//" and "/." do too) names
// nothing, as a path below a static file does. Anything else is kNotADownloadPath; it never raises.
DownloadMirrorPath ParseDownloadMirrorPath(UText<UTF8> requestPath,
                                           UText<UTF8> downloadsURLPath) noexcept;
