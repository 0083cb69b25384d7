/*
 * Gathers the pieces of each manifest line in a buffer and stores the line by its position when it
 * ends. Begin resets the record and the position, so one receiver can read again.
 */
#include "Relay/GatherService/SiteGather/ManifestReceiver.h"

#include "Shared/Portable/Vantreel/Values/IntegerMaker.h"

namespace {

std::uint32_t ReadNumber(std::string_view text) {
  UInt32 value = 0;
  IntegerMaker maker;
  maker.AttachOutput(&value, 0);
  maker.Begin();
  maker.Write(text.data(), text.data() + text.size());
  maker.End();
  return value;
}

}  // namespace

void ManifestReceiver::Begin(std::uint64_t) {
  manifest_ = ArchivedSiteManifest();
  line_ = 0;
  text_.clear();
}

void ManifestReceiver::Text(UText<UTF8> piece) {
  if (line_ > 2) {
    return;
  }
  // Cannot wrap below zero, because this is the only place that adds to the buffer and it stops at
  // the limit.
  const std::size_t room = kMaxLineBytes - text_.size();
  text_.append(piece.View().substr(0, room));
}

void ManifestReceiver::LineBreak(std::uint64_t, std::uint64_t) { EndLine(); }

// The last line may lack a line break, so it is stored here.
void ManifestReceiver::End(std::uint64_t) { EndLine(); }

void ManifestReceiver::EndLine() {
  switch (line_) {
    case 0:
      manifest_.FirstLineNumber = ReadNumber(text_);
      break;
    case 1: {
      manifest_.VersionLine = CopiedUString<UTF8>(UText<UTF8>(text_));
      const std::size_t comma = text_.find(',');
      // "7,x" gives version 7 and many-version text "x"; without a comma the whole line is the
      // number.
      manifest_.Version = ReadNumber(std::string_view(text_).substr(0, comma));
      if (comma != std::string::npos) {
        manifest_.SiteManyVersion = ParseManyVersion(UText<UTF8>(text_.substr(comma + 1)));
      }
      break;
    }
    case 2:
      manifest_.SiteURL = CopiedUString<UTF8>(UText<UTF8>(text_));
      break;
    default:
      break;
  }
  // Stops at 3, so later lines fall into the default case.
  if (line_ < 3) {
    ++line_;
  }
  text_.clear();
}
