/*
 * Follows the message events of each part (Begin, Header, Body, End) and turns them into byte
 * ranges in the bound output. The headers fill one shared content type and content ID, Body fixes
 * the part's type and start, and End chooses the range to write. A signed part's body runs through
 * a splitter and a signature remover into a nested MessageMaker that reports back to this same
 * object, so the levels form a stack. SetOutput must come before the first part, since End writes
 * through the bound pointer.
 */
#include "Relay/GatherService/Masthead/MastheadPartLocator.h"

#include <limits>

#include "Shared/Portable/Vantreel/Data/AsciiCaseFilters.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/IgnoreLineReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MediaTypes.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

// 4294967295 is the last offset accepted. End converts before it looks at the media type, so a
// part whose range would not be kept can raise too.
std::uint32_t Offset32(std::uint64_t offset) {
  if (offset > std::numeric_limits<std::uint32_t>::max()) {
    throw RequiredValueWouldOverflow();
  }
  return static_cast<std::uint32_t>(offset);
}

}  // namespace

// One binding is enough: later calls reset contentType_ in place and never replace it.
MastheadPartLocator::MastheadPartLocator() { contentTypeMaker_.SetTarget(contentType_); }

MastheadPartLocator::~MastheadPartLocator() = default;

void MastheadPartLocator::SetOutput(MastheadPartLocations& locations) noexcept {
  output_ = &locations;
  locations = MastheadPartLocations();
  levels_.clear();
  contentType_.Reset();
  contentID_.Clear();
  bodyStart_ = 0;
}

// Each part (and the first part of a signed one) opens a level that its End closes. The content ID
// starts empty for every part, so one part's ID never names the next.
void MastheadPartLocator::Begin(std::uint64_t) {
  contentType_.Reset();
  contentID_.Clear();
  levels_.emplace_back();
}

DataReceiver& MastheadPartLocator::Header(std::uint64_t, UText<UTF8> name) {
  if (name == UText<UTF8>("content-type")) {
    return contentTypeMaker_;
  }
  if (name == UText<UTF8>("content-id")) {
    // Clearing first makes a repeated header replace the earlier ID instead of adding to it.
    contentID_.Clear();
    contentIDFiller_.Attach(contentID_.Window(), Ascii::CaseLoweringFilter::Instance());
    return contentIDFiller_;
  }
  return IgnoreDataReceiver::Instance();
}

LineReceiver& MastheadPartLocator::Body(std::uint64_t offset) {
  Level& level = levels_.back();
  // The type is copied into the level because a nested part resets the shared contentType_ before
  // the outer End reads it.
  level.code = contentType_.Code();
  if (level.code == kMediaTypeMultipartSigned) {
    // Each stage takes a reference to the one built before it, so the order is fixed; the level's
    // members are destroyed in reverse, the splitter first. The stages live on the heap, so they
    // stay put when levels_ grows and moves its elements.
    level.nested = std::make_unique<MessageMaker>(*this);
    level.remover = std::make_unique<SignatureRemover>(*level.nested);
    level.splitter = std::make_unique<MultipartSplitter>(*level.remover, contentType_.Boundary());
    return *level.splitter;
  }
  bodyStart_ = offset;
  return IgnoreLineReceiver::Instance();
}

void MastheadPartLocator::End(std::uint64_t total) {
  if (levels_.empty()) {
    return;
  }
  const std::uint32_t code = levels_.back().code;
  // A signed part records no range of its own. This is also why one bodyStart_ serves all levels,
  // although the nested part overwrites it.
  if (code != kMediaTypeMultipartSigned) {
    const MastheadPartLocations::Range range{Offset32(bodyStart_), Offset32(total)};
    if (code == kMediaTypeTextPlain) {
      if (TextEqualsIgnoringCase(contentID_.Text(), "Operator-List")) {
        output_->operatorList = range;
      } else if (TextEqualsIgnoringCase(contentID_.Text(), "Encryption-Certificate")) {
        output_->encryptionCertificate = range;
      } else {
        output_->description = range;
      }
      contentID_.Clear();
    } else if (code == kMediaTypeImageXBMP) {
      output_->picture = range;
    }
  }
  levels_.pop_back();
}
