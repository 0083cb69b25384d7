/*
 * One step counter walks the list of candidate URLs. The constructor and each Next run Advance,
 * which stops at the first step whose condition holds and leaves its URL in currentURL_. A flag is
 * read only when its step is reached, so a setting changed between two attempts still counts for a
 * later step.
 */
#include "Relay/Downloads/Fetch/DownloadSourceURLs.h"

#include <string>

#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathBuilder.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

DownloadSourceURLs::DownloadSourceURLs(const DownloadRequestTarget& target,
                                       DownloadSourceFlags& flags,
                                       std::optional<CopiedUString<UTF8>> parentURL,
                                       bool ownURLAllowed)
    : target_(target),
      flags_(flags),
      parentURL_(std::move(parentURL)),
      ownURLAllowed_(ownURLAllowed) {
  Advance();
}

void DownloadSourceURLs::Next() {
  if (!exhausted_) {
    ++step_;
    Advance();
  }
}

void DownloadSourceURLs::Advance() {
  const std::string action(FormatDecimal(*target_.ActionID()).Text().View());
  // Step 0 is the sole candidate here, so Next, which raises step_ to 1, ends the list. For action
  // 42 the path ends in "42/dl_42".
  if (target_.IsURLRequest()) {
    if (step_ == 0 && parentURL_.has_value()) {
      currentURL_ = MirrorURL(action, "dl_" + action);
      return;
    }
    exhausted_ = true;
    return;
  }
  // A return leaves step_ on the chosen candidate, which IsOwnURL relies on.
  for (;; ++step_) {
    if (step_ == 0) {
      if (parentURL_.has_value() && flags_.GetCheckParentFlag()) {
        if (target_.IsIndexed()) {
          currentURL_ = MirrorURL(action, FormatDecimal(*target_.Index()).Text());
        } else {
          // A target that is not indexed must carry at least one hash to get here, since front()
          // needs one.
          const OpenSSLHashValue& hash = target_.Hashes().front();
          currentURL_ = MirrorURL(hash.AlgorithmName(), hash.ToHex().Text());
        }
        return;
      }
    } else if (step_ == 1) {
      if (ownURLAllowed_ && flags_.GetCheckInternetFlag()) {
        currentURL_ = *target_.URL();
        return;
      }
    } else {
      exhausted_ = true;
      return;
    }
  }
}

CopiedUString<UTF8> DownloadSourceURLs::MirrorURL(UText<UTF8> first, UText<UTF8> second) const {
  URLBuilder url{URLInfo(parentURL_->Text())};
  URLPathBuilder path = url.EditPath();
  path.Append("qzmirror").Append("downloads").Append(first).Append(second);
  return path.ApplyToURL().ToText();
}
