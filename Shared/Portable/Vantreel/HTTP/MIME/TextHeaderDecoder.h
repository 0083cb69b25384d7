#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MulticharsetTextReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/QDecodingDataMaker.h"

// Cuts a header value into plain text and encoded words (RFC 2047: "=?" charset "?" B or Q "?"
// text "?=") and hands them to a MulticharsetTextReceiver in their order: plain text to
// PlainText(), each word's decoded bytes (Base64 for B or b, Q for Q or q) to Charset(name).
// Blanks between two encoded words are dropped; blanks before plain text are kept. A candidate word
// may be cut anywhere between writes: its bytes are held (at most 85, so a charset name of more
// than 80 bytes makes it plain text) until it is complete or shown not to be one, so the segments
// do not depend on the block sizes. A word with another encoding letter
// (UnknownTransferEncodingTag, caught here), or whose charset the target refuses with an expected
// failure, stays as plain text byte for byte. End writes an incomplete candidate as plain text and
// an unterminated word's text into its word. Failures of the segment receivers (a charset that
// cannot be converted, a byte its charset does not allow) pass out of Write and End; the decoder is
// then begun again before further use.
// Ownership: the target is borrowed and set before Begin. Threads: one at a time.
class TextHeaderDecoder : public DataReceiver {
 public:
  using UnknownTransferEncodingTag = ::UnknownTransferEncodingTag;
  static constexpr std::size_t kHoldingBytes = 85;

  TextHeaderDecoder() noexcept = default;
  explicit TextHeaderDecoder(MulticharsetTextReceiver& target) noexcept : target_(&target) {}
  TextHeaderDecoder(const TextHeaderDecoder&) = delete;
  TextHeaderDecoder& operator=(const TextHeaderDecoder&) = delete;
  void SetTarget(MulticharsetTextReceiver& target) noexcept { target_ = &target; }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  enum class State : std::uint8_t {
    kPlainText,
    kAfterEquals,      // "="
    kInCharset,        // "=?" and part of the charset name
    kInEncoding,       // "=?charset?" and the encoding letter
    kInEncodedText,    // inside a word
    kAfterQuestion,    // a "?" inside a word, which may close it
    kAfterWord,        // blanks after a word
    kAfterWordEquals,  // blanks and "=" after a word
  };

  void Hold(char byte) noexcept { hold_[holdLength_++] = byte; }
  // The held bytes become plain text.
  void Abandon();
  void WritePlain(const char* begin, const char* end);
  void WriteWord(const char* begin, const char* end);
  void EndSegment();
  // The held candidate "=?charset?X?" opens a word; false when it is not one.
  bool OpenWord();

  MulticharsetTextReceiver* target_ = nullptr;
  DataReceiver* segment_ = nullptr;  // the open plain segment or word, or none
  State state_ = State::kPlainText;
  char hold_[kHoldingBytes];
  std::size_t holdLength_ = 0;
  LineMaker base64Lines_;
  Base64DecodingDataMaker base64_;
  QDecodingDataMaker q_;
};
