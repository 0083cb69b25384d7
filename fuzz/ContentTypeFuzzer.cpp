// Structured header values (Content-Type of messages, parts and file lists) cut by the
// StructuredFieldMaker, into a receiver that logs every piece and into the ContentTypeReceiver.
// Whatever the bytes: the same pieces and the same content type (or the same failure) at any block
// size and when the maker and receiver are used again; tokens hold only token bytes; the fields
// stay within their buffers; and the value written back from its pieces (quoted pieces escaped)
// gives the same pieces and the same content type. The input is a byte (block size, whether the
// logging receiver claims "/" and "=") and the value.
#include <string>

#include "Shared/Portable/Vantreel/HTTP/MIME/ContentTypeReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "fuzz/FuzzStreams.h"

namespace {

// The bytes of one piece between its Begin and End.
class PieceLog : public DataReceiver {
 public:
  void Begin() override {
    FUZZ_CHECK(!open_);
    open_ = true;
    bytes.clear();
  }
  void Write(const char* begin, const char* end) override {
    FUZZ_CHECK(open_);
    bytes.append(begin, end);
  }
  void End() override {
    FUZZ_CHECK(open_);
    open_ = false;
  }
  bool IsOpen() const noexcept { return open_; }

  std::string bytes;

 private:
  bool open_ = false;
};

// Every piece as a kind letter and its bytes: d delimiter, T token, Q quoted string, L domain
// literal, C comment. Also writes the value back from the pieces.
class PieceRecorder : public StructuredFieldReceiver {
 public:
  explicit PieceRecorder(bool claim) {
    if (claim) {
      claimed_.Add('/').Add('=');
    }
  }

  void Start() override {
    Close();
    log = "S";
    rewritten.clear();
  }
  void Delimiter(char byte) override {
    Close();
    FUZZ_CHECK(byte != '"' && byte != '(' && byte != '[');
    log += "d";
    log += byte;
    rewritten += byte;
  }
  DataReceiver& Token() override { return Open('T'); }
  DataReceiver& QuotedString() override { return Open('Q'); }
  DataReceiver& DomainLiteral() override { return Open('L'); }
  DataReceiver& Comment() override { return Open('C'); }
  void End() override {
    Close();
    log += "E";
  }
  const CharacterClass& Delimiters() const override { return claimed_; }

  std::string log;
  std::string rewritten;

 private:
  DataReceiver& Open(char kind) {
    Close();
    kind_ = kind;
    return piece_;
  }
  // Logs the piece that ended and writes it back, enclosed pieces with every byte that could end
  // or nest them escaped.
  void Close() {
    if (kind_ == 0) {
      return;
    }
    FUZZ_CHECK(!piece_.IsOpen());
    const char kind = kind_;
    kind_ = 0;
    log += kind + std::to_string(piece_.bytes.size()) + ":" + piece_.bytes;
    if (kind == 'T') {
      FUZZ_CHECK(!piece_.bytes.empty());
      for (const char byte : piece_.bytes) {
        const auto b = static_cast<unsigned char>(byte);
        FUZZ_CHECK(b > 0x20 && !claimed_.Contains(byte) &&
                   std::string_view("()<>@,;:\\\".[]").find(byte) == std::string_view::npos);
      }
      rewritten += " " + piece_.bytes + " ";
      return;
    }
    const char* const brackets = kind == 'Q' ? "\"\"" : kind == 'L' ? "[]" : "()";
    rewritten += brackets[0];
    for (const char byte : piece_.bytes) {
      if (std::string_view("\\\"()[]").find(byte) != std::string_view::npos) {
        rewritten += '\\';
      }
      rewritten += byte;
    }
    rewritten += brackets[1];
  }

  CharacterClass claimed_;
  PieceLog piece_;
  char kind_ = 0;
};

std::string Pieces(StructuredFieldMaker& maker, PieceRecorder& recorder, std::string_view value,
                   std::size_t block) {
  maker.SetTarget(recorder);
  std::string log = "failed";
  FuzzExpecting<InvalidMIMEData>([&] {
    WriteInBlocks(maker, value, block);
    log = recorder.log;
  });
  return log;
}

std::string ContentType(StructuredFieldMaker& maker, ContentTypeReceiver& receiver,
                        std::string_view value, std::size_t block) {
  maker.SetTarget(receiver);
  std::string text = "failed";
  FuzzExpecting<InvalidMIMEData>([&] {
    WriteInBlocks(maker, value, block);
    FUZZ_CHECK(receiver.TypeIndex() <= 7 && receiver.Code() < 8 * 4096);
    FUZZ_CHECK(receiver.Boundary().Length() <= ContentTypeReceiver::kBoundaryBytes);
    FUZZ_CHECK(receiver.TypeParameter().Length() <= ContentTypeReceiver::kTypeBytes);
    FUZZ_CHECK(receiver.Protocol().Length() <= ContentTypeReceiver::kProtocolBytes);
    FUZZ_CHECK(receiver.Charset().Length() <= ContentTypeReceiver::kCharsetBytes);
    for (const char byte : receiver.Charset().View()) {
      FUZZ_CHECK(!(byte >= 'A' && byte <= 'Z'));
    }
    text = std::to_string(receiver.TypeIndex()) + "/" + std::to_string(receiver.Code()) + " b" +
           receiver.Boundary().StdString() + " t" + receiver.TypeParameter().StdString() + " p" +
           receiver.Protocol().StdString() + " c" + receiver.Charset().StdString() + " m";
    for (const std::int32_t nid : receiver.MicAlg()) {
      text += std::to_string(nid) + ",";
    }
  });
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const std::size_t block = choice % 16 + 1;
  const bool claim = choice & 0x80;
  const std::string_view value = input.Rest();

  StructuredFieldMaker maker;
  PieceRecorder recorder(claim);
  const std::string pieces = Pieces(maker, recorder, value, value.size() + 1);
  const std::string rewritten = recorder.rewritten;
  FUZZ_CHECK(Pieces(maker, recorder, value, block) == pieces);
  FUZZ_CHECK(Pieces(maker, recorder, value, 1) == pieces);

  ContentTypeReceiver receiver;
  const std::string type = ContentType(maker, receiver, value, value.size() + 1);
  FUZZ_CHECK(ContentType(maker, receiver, value, block) == type);
  FUZZ_CHECK(ContentType(maker, receiver, value, 1) == type);

  if (pieces != "failed") {
    FUZZ_CHECK(Pieces(maker, recorder, rewritten, rewritten.size() + 1) == pieces);
    if (claim) {
      // The content type reads what the pieces say, however they were written.
      FUZZ_CHECK(ContentType(maker, receiver, rewritten, rewritten.size() + 1) == type);
    }
  }
  return 0;
}
