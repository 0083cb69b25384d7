#pragma once
#include <cstdint>
#include <optional>

#include "Relay/Downloads/Fetch/DownloadSourceFlags.h"
#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The places, in order, from which the relay downloader tries to fetch a target:
//   indexed or dynamic: the parent's mirror ("{parent}/qzmirror/downloads/{action}/{index}", or
//   ".../{algorithm}/{hex}" of the first hash), when a parent URL is given and the parent flag is
//   set; then the target's own URL, when the internet flag is set and the own URL is allowed;
//   URL request: the parent's ".../{action}/dl_{action}" when a parent URL is given (no flag read).
// A step whose condition fails passes on at once; after the last the list is exhausted. The own
// URL of a dynamic download is one that a child chose: the download manager clears "own URL
// allowed" when a present download whitelist does not pass it.
// Ownership: the flags are borrowed and must outlive this. Threads: one at a time.
class DownloadSourceURLs {
 public:
  // Computes the first candidate.
  DownloadSourceURLs(const DownloadRequestTarget& target, DownloadSourceFlags& flags,
                     std::optional<CopiedUString<UTF8>> parentURL, bool ownURLAllowed = true);

  // On to the next candidate, or exhausted.
  void Next();

  bool IsExhausted() const noexcept { return exhausted_; }
  // The current candidate; meaningless once exhausted.
  UText<UTF8> CurrentURL() const noexcept { return currentURL_.Text(); }
  // Whether the current candidate is the target's own URL.
  bool IsOwnURL() const noexcept { return !exhausted_ && !target_.IsURLRequest() && step_ == 1; }

 private:
  // From the current step on, the first step whose condition holds.
  void Advance();
  CopiedUString<UTF8> MirrorURL(UText<UTF8> first, UText<UTF8> second) const;

  DownloadRequestTarget target_;
  DownloadSourceFlags& flags_;
  std::optional<CopiedUString<UTF8>> parentURL_;
  bool ownURLAllowed_;
  std::uint32_t step_ = 0;
  bool exhausted_ = false;
  CopiedUString<UTF8> currentURL_;
};
