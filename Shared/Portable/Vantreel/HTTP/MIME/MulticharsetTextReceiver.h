#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Text that arrives in segments of different character sets (a header value with encoded words):
// Start, then segments, each a complete stream (Begin, Write..., End) into the receiver that
// PlainText (text in the receiver's default character set) or Charset (text in the named one)
// returns, then End. Ownership: the returned receivers belong to this receiver and are used until
// the next call. Threads: one at a time.
class MulticharsetTextReceiver {
 public:
  virtual ~MulticharsetTextReceiver() = default;

  virtual void Start() {}
  virtual DataReceiver& PlainText() = 0;
  // May raise an expected failure (a NonDumpableException) for a name it cannot convert; the
  // header decoder then keeps the encoded word as plain text.
  virtual DataReceiver& Charset(UText<UTF8> name) = 0;
  virtual void End() {}
};
