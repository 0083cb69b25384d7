// MIME header text with RFC 2047 encoded words (file-list display names, relevance texts, epochs),
// through the TextHeaderDecoder into a receiver that logs its segments, and through
// HeaderTranscoder<UTF8> into UTF-8. Whatever the bytes: the same segments, and the same text or
// failure, at any block size; a decoder whose target refuses every charset gives the value back
// byte for byte; the transcoder's text is the segments each converted by its label. The input is
// a byte (block size, whether charsets starting with "x" are refused) and the value.
#include <algorithm>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/HeaderTranscoder.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/TextHeaderDecoder.h"
#include "Shared/Portable/Vantreel/Text/CharsetNames.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "fuzz/FuzzStreams.h"

namespace {

class CharsetRefused : public NonDumpableDebuggableException {};

// Each segment as P (plain) or C<length>:<charset> and its bytes in parentheses, between "<" and
// ">". Refuses the charsets the choice names.
class SegmentRecorder : public MulticharsetTextReceiver {
 public:
  enum class Refuse { kNone, kStartingWithX, kAll };
  explicit SegmentRecorder(Refuse refuse) : refuse_(refuse) {}

  void Start() override {
    FUZZ_CHECK(!segment_.open && !started_);
    started_ = true;
    log += "<";
  }
  DataReceiver& PlainText() override {
    FUZZ_CHECK(started_ && !segment_.open);
    log += "P";
    segment_.plain = true;
    pieces.push_back({true, {}, {}});
    return segment_;
  }
  DataReceiver& Charset(UText<UTF8> name) override {
    FUZZ_CHECK(started_ && !segment_.open);
    if (refuse_ == Refuse::kAll ||
        (refuse_ == Refuse::kStartingWithX && name.View().starts_with('x'))) {
      throw CharsetRefused();
    }
    log += "C" + std::to_string(name.Length()) + ":" + name.StdString();
    segment_.plain = false;
    pieces.push_back({false, name.StdString(), {}});
    return segment_;
  }
  void End() override {
    FUZZ_CHECK(started_ && !segment_.open);
    started_ = false;
    log += ">";
  }

  struct Piece {
    bool plain = true;
    std::string charset;
    std::string bytes;
  };

  std::string log;
  std::string plainText;      // the plain segments joined
  std::vector<Piece> pieces;  // every segment

 private:
  class Segment : public DataReceiver {
   public:
    explicit Segment(SegmentRecorder& owner) : owner_(owner) {}
    void Begin() override {
      FUZZ_CHECK(!open);
      open = true;
      length_ = 0;
      owner_.log += "(";
    }
    void Write(const char* begin, const char* end) override {
      FUZZ_CHECK(open);
      owner_.log.append(begin, end);
      length_ += static_cast<std::size_t>(end - begin);
      owner_.pieces.back().bytes.append(begin, end);
      if (plain) {
        owner_.plainText.append(begin, end);
      }
    }
    void End() override {
      FUZZ_CHECK(open);
      FUZZ_CHECK(!plain || length_ != 0);  // no empty plain segment
      open = false;
      owner_.log += ")";
    }

    bool open = false;
    bool plain = false;

   private:
    SegmentRecorder& owner_;
    std::size_t length_ = 0;
  };

  Refuse refuse_;
  bool started_ = false;
  Segment segment_{*this};
};

std::string Segments(SegmentRecorder& recorder, std::string_view value, std::size_t block) {
  TextHeaderDecoder decoder(recorder);
  WriteInBlocks(decoder, value, block);
  return recorder.log;
}

std::string Segments(SegmentRecorder::Refuse refuse, std::string_view value, std::size_t block) {
  SegmentRecorder recorder(refuse);
  return Segments(recorder, value, block);
}

// The text, or "failed " and the class name of the failure.
std::string ToUTF8(HeaderTranscoder<UTF8>& transcoder, std::string_view value, std::size_t block) {
  try {
    UStringBuilder<UTF8> output;
    WriteInBlocks(transcoder.Attach(output), value, block);
    return "=" + output.Text().StdString();
  } catch (const EncodingUnknownToSimpleIANATranscoder& failure) {
    return std::string("failed ") + failure.ClassName();
  } catch (const InvalidTextEncoding& failure) {
    return std::string("failed ") + failure.ClassName();
  } catch (const CharsetLabelTooLong& failure) {
    return std::string("failed ") + failure.ClassName();
  } catch (...) {
    FuzzUnexpectedException();
  }
}

std::string Latin1ToUTF8(std::string_view bytes) {
  std::string text;
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    if (b < 0x80) {
      text += byte;
    } else {
      text += static_cast<char>(0xC0 | b >> 6);
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return text;
}

// What the transcoder must make of the segments: plain text read as ISO-8859-1, each word by its
// label ("utf-8" unchanged, "iso-8859-1", "us-ascii" only below 0x80, nothing else; no label over
// 48 bytes).
std::string Converted(const std::vector<SegmentRecorder::Piece>& pieces) {
  std::string text = "=";
  for (const SegmentRecorder::Piece& piece : pieces) {
    const std::string name = piece.plain ? "iso-8859-1" : piece.charset;
    const UText<UTF8> label(name);
    if (label.Length() > 48) {
      return "failed class CharsetLabelTooLong";
    }
    if (EquivalentLabels(label, UText<UTF8>("utf-8"))) {
      text += piece.bytes;
    } else if (EquivalentLabels(label, UText<UTF8>("iso-8859-1"))) {
      text += Latin1ToUTF8(piece.bytes);
    } else if (!EquivalentLabels(label, UText<UTF8>("us-ascii"))) {
      return "failed class EncodingUnknownToSimpleIANATranscoder";
    } else if (std::any_of(piece.bytes.begin(), piece.bytes.end(),
                           [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; })) {
      return "failed class InvalidTextEncoding";
    } else {
      text += piece.bytes;
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const std::size_t block = choice % 16 + 1;
  const auto refuse = (choice >> 4 & 1) != 0 ? SegmentRecorder::Refuse::kStartingWithX
                                             : SegmentRecorder::Refuse::kNone;
  const std::string_view value = input.Rest();

  SegmentRecorder recorder(refuse);
  const std::string segments = Segments(recorder, value, value.size() + 1);
  FUZZ_CHECK(Segments(refuse, value, block) == segments);
  FUZZ_CHECK(Segments(refuse, value, 1) == segments);

  // No word opens: everything is plain text, byte for byte.
  SegmentRecorder refusing(SegmentRecorder::Refuse::kAll);
  Segments(refusing, value, block);
  FUZZ_CHECK(refusing.plainText == value);

  HeaderTranscoder<UTF8> transcoder;
  const std::string text = ToUTF8(transcoder, value, value.size() + 1);
  FUZZ_CHECK(ToUTF8(transcoder, value, block) == text);
  FUZZ_CHECK(ToUTF8(transcoder, value, 1) == text);
  if (refuse == SegmentRecorder::Refuse::kNone) {
    FUZZ_CHECK(text == Converted(recorder.pieces));
  }
  return 0;
}
