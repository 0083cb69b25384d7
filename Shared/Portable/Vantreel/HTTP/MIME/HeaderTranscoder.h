#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/StreamTranscoder.h"
#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MulticharsetTextReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/TextHeaderDecoder.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/Encodings.h"
#include "Shared/Portable/Vantreel/Text/IANANamedTextEncoding.h"

template <class E>
class HeaderTranscoder;

// Turns a MIME header value into UTF-8 text: its front, a TextHeaderDecoder, cuts it into plain
// text (read as ISO-8859-1) and encoded words (read in their charset), and each segment is
// converted by the charset-name transcoder (SimpleIANATranscoder: labels equivalent to "utf-8",
// "iso-8859-1" and "us-ascii") and appended to the output as one text. Charset only records the
// label; it is checked when the word's bytes begin, so an unknown label raises
// EncodingUnknownToSimpleIANATranscoder, a label over 48 bytes CharsetLabelTooLong (an expected
// ConstDataCapacityExceeded), and a "us-ascii" byte of 0x80 or above InvalidTextEncoding, each out
// of the decoder's Write or End.
// Ownership: the output is borrowed and must outlive the transcoder; not copyable (the stages
// point at each other). Threads: one at a time.
template <>
class HeaderTranscoder<UTF8> : public MulticharsetTextReceiver {
 public:
  HeaderTranscoder();
  HeaderTranscoder(const HeaderTranscoder&) = delete;
  HeaderTranscoder& operator=(const HeaderTranscoder&) = delete;

  // Sets "iso-8859-1" for plain text and the output, and returns the decoder to write the header
  // value into as one stream; the output gets Begin at its Begin and End at its End.
  DataReceiver& Attach(UTextReceiver<UTF8>& output);

  void Start() override;
  DataReceiver& PlainText() override;
  DataReceiver& Charset(UText<UTF8> name) override;
  void End() override;

 private:
  // Hands the converted pieces of every segment on to the output as one text.
  class Pieces : public UTextReceiver<UTF8> {
   public:
    void Write(UText<UTF8> text) override { output_->Write(text); }
    UTextReceiver<UTF8>* output_ = nullptr;
  };
  // One segment in the charset of the recorded label.
  class Segment : public DataReceiver {
   public:
    explicit Segment(HeaderTranscoder& owner) : owner_(&owner), transcoder_(owner.pieces_) {}
    void Begin() override;
    void Write(const char* begin, const char* end) override;
    void End() override { transcoder_.End(); }

   private:
    HeaderTranscoder* owner_;
    IANANamedTextEncoding encoding_;
    SimpleIANATranscoder<UTF8> transcoder_;
  };

  TextHeaderDecoder decoder_;
  UTextReceiver<UTF8>* output_ = nullptr;
  IANANamedTextEncoding plainCharset_;
  CopiedUString<UTF8> label_;  // the charset of the next segment
  Pieces pieces_;
  Segment segment_;
};
