#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/HTTP/UStringHTTPReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// A container, archive or batch that a forwarder writes into memory instead of a file, within a
// limit (the HTTP body size limit): a write that would pass it raises HTTPBodySizeLimitReached.
// The text is complete once the writer feeding Receiver() ended.
// Ownership: owns the text. Threads: one thread.
class TextBatchSink {
 public:
  explicit TextBatchSink(std::uint64_t limit) : collector_(text_, limit), labeller_(collector_) {}
  TextBatchSink(const TextBatchSink&) = delete;
  TextBatchSink& operator=(const TextBatchSink&) = delete;

  DataReceiver& Receiver() noexcept { return labeller_; }
  // Bytes that reached the text so far (the text itself once ended).
  std::uint64_t Produced() noexcept {
    return text_.Length() + collector_.Builder().Text().Length();
  }
  AutoUString<UTF8>& Text() noexcept { return text_; }

 private:
  AutoUString<UTF8> text_;
  UStringHTTPReceiver<AutoUString<UTF8>> collector_;
  TextEncodingDataLabeller<UTF8> labeller_;
};
