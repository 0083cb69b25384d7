#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The push interface of a header-and-body message (an HTTP head, a MIME entity, a file-list entry).
// A message is Begin; for each header field Header, a complete stream (Begin, Write..., End) into
// the value receiver it returns, then EndHeader; then Body, whose line receiver gets Begin first
// and End last; finally End. Offsets are byte offsets in the message stream as it arrived, exact
// enough for signature checks to cut byte ranges out of it. Names arrive as the producer delivers
// them (MessageMaker lower-cases them). Ownership: the receivers returned stay owned by the message
// receiver and are valid until its next call. Threads: one at a time.
class MessageReceiver {
 public:
  virtual ~MessageReceiver() = default;

  // The message starts at this offset.
  virtual void Begin(std::uint64_t offset) = 0;
  // A field named "name" starts at "offset" (where its line starts); returns the receiver of its
  // value.
  virtual DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) = 0;
  // The field opened by the last Header ends at "offset" (where its text ends).
  virtual void EndHeader(std::uint64_t offset) = 0;
  // The body starts at "offset"; returns the receiver of its lines.
  virtual LineReceiver& Body(std::uint64_t offset) = 0;
  // The message ends after "total" bytes.
  virtual void End(std::uint64_t total) = 0;
};
