/*
 * Splits a stream into a version line and object lines: Begin resets the state, Text feeds the
 * number maker or the line buffer, and a break or End closes the line.
 */
#include "Relay/Downloads/Targets/VersionedObjectListReceiver.h"

#include <utility>

VersionedObjectListReceiver::VersionedObjectListReceiver(ObjectLine objectLine)
    : objectLine_(std::move(objectLine)) {}

void VersionedObjectListReceiver::Begin(std::uint64_t) {
  inVersionLine_ = true;
  line_.clear();
  version_.Begin();
}

void VersionedObjectListReceiver::Text(UText<UTF8> piece) {
  if (inVersionLine_) {
    version_.WriteBytes(piece);
  } else {
    line_.append(piece.begin(), piece.end());
  }
}

void VersionedObjectListReceiver::EndLine() {
  if (inVersionLine_) {
    version_.End();
    inVersionLine_ = false;
    return;
  }
  // Also covers End right after a final break, which has no line left to report.
  if (!line_.empty()) {
    // The buffer is emptied before the callback runs, so a throwing callback leaves no old text in
    // it.
    const std::string line = std::move(line_);
    line_.clear();
    objectLine_(UText<UTF8>(line));
  }
}

void VersionedObjectListReceiver::LineBreak(std::uint64_t, std::uint64_t) { EndLine(); }

void VersionedObjectListReceiver::End(std::uint64_t) { EndLine(); }
