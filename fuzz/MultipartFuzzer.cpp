// Multipart bodies (file lists, signed messages, mailbox uploads) cut into parts at their
// delimiter lines, through a LineMaker into a MultipartMaker, a MultipartSplitter, and behind the
// splitter a SignatureRemover and a SignatureSplitter. Whatever the bytes: the same calls and
// offsets at any block size; the parts lie where the delimiter lines put them, and their lines give
// back exactly their bytes; the splitter's stages see exactly the maker's parts (the remover and
// the signature splitter the first one as content, the splitter's signed bytes its lines joined
// by CR LF). The input is a byte (block size), the boundary up to LF, and the body.
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSplitter.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/SignatureRemover.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/SignatureSplitter.h"
#include "fuzz/FuzzStreams.h"

namespace {

struct PartRecord {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::string lines;   // as FuzzLineLog writes them
  std::string joined;  // the lines joined by CR LF
};

// The parts of one body, checked as they arrive.
class PartRecorder : public MultipartReceiver {
 public:
  explicit PartRecorder(std::string_view body) : body_(body), lines_(body) {}

  void Begin(std::uint64_t offset) override {
    FUZZ_CHECK(!begun_ && offset == 0);
    begun_ = true;
  }
  LineReceiver& Part(std::uint64_t offset) override {
    FUZZ_CHECK(begun_ && !inPart_ && !ended_);
    FUZZ_CHECK(offset >= position_ && offset <= body_.size());
    inPart_ = true;
    parts.push_back({offset, offset, {}, {}});
    lines_.log.clear();
    return lines_;
  }
  void EndPart(std::uint64_t offset) override {
    FUZZ_CHECK(inPart_ && !lines_.IsOpen());
    PartRecord& part = parts.back();
    FUZZ_CHECK(offset >= part.begin && offset <= body_.size());
    part.end = position_ = offset;
    part.lines = lines_.log;
    part.joined = lines_.Joined();
    inPart_ = false;
  }
  void End(std::uint64_t offset) override {
    FUZZ_CHECK(begun_ && !inPart_ && !ended_);
    FUZZ_CHECK(offset == body_.size());
    ended_ = true;
  }

  std::vector<PartRecord> parts;

  bool Ended() const noexcept { return ended_; }

 private:
  std::string_view body_;
  FuzzLineLog lines_;
  bool begun_ = false;
  bool inPart_ = false;
  bool ended_ = false;
  std::uint64_t position_ = 0;
};

// The parts' offsets written from the rules: a line that begins with "--" and the boundary (cut at
// 76 bytes) is a delimiter line, a close delimiter line when "--" follows; after the close every
// line is ordinary. The break before a delimiter line belongs to it, so a part ends where that
// break begins and the next starts after the delimiter line's own break.
std::string PartsByTheRules(std::string_view boundary, std::string_view body) {
  const std::string delimiter = "--" + std::string(boundary.substr(0, 76));
  const std::vector<FuzzLine> lines = CutLines(body);
  std::string parts;
  bool inPart = false;
  bool afterDelimiter = true;  // no break before the first line
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = body.substr(lines[i].start, lines[i].end - lines[i].start);
    const bool ordinary = !text.starts_with(delimiter);
    const bool follows = afterDelimiter;
    afterDelimiter = !ordinary;
    if (ordinary) {
      continue;
    }
    const std::size_t start = follows ? lines[i].start : lines[i - 1].end;
    if (inPart) {
      parts += std::to_string(start) + " ";
    }
    if (text.substr(delimiter.size()).starts_with("--")) {
      return parts;
    }
    parts += std::to_string(lines[i].breakEnd) + "-";
    inPart = true;
  }
  if (inPart) {
    parts += std::to_string(body.size()) + " ";
  }
  return parts;
}

std::string Offsets(const std::vector<PartRecord>& parts) {
  std::string text;
  for (const PartRecord& part : parts) {
    text += std::to_string(part.begin) + "-" + std::to_string(part.end) + " ";
  }
  return text;
}

std::string Describe(const std::vector<PartRecord>& parts) {
  std::string text;
  for (const PartRecord& part : parts) {
    text += std::to_string(part.begin) + ":" + part.lines + ":" + std::to_string(part.end) + " ";
  }
  return text;
}

std::vector<PartRecord> ReadParts(UText<UTF8> boundary, std::string_view body, std::size_t block) {
  PartRecorder recorder(body);
  MultipartMaker maker;
  LineMaker lines(maker.SetUp(boundary, recorder));
  WriteInBlocks(lines, body, block);
  FUZZ_CHECK(recorder.Ended());
  return recorder.parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t block = input.TakeByte() % 16 + 1;
  const UText<UTF8> boundary = FuzzText(input.TakeUntil('\n'));
  const std::string_view body = input.Rest();

  const std::vector<PartRecord> parts = ReadParts(boundary, body, body.size() + 1);
  FUZZ_CHECK(Offsets(parts) == PartsByTheRules(boundary.View(), body));
  FUZZ_CHECK(Describe(ReadParts(boundary, body, block)) == Describe(parts));
  FUZZ_CHECK(Describe(ReadParts(boundary, body, 1)) == Describe(parts));

  // Every part, one after the other, into one receiver.
  FuzzLineLog all(body);
  MultipartSplitter splitter(all, boundary);
  LineMaker splitLines(splitter);
  WriteInBlocks(splitLines, body, block);
  std::string expected;
  for (const PartRecord& part : parts) {
    expected += part.lines;
  }
  FUZZ_CHECK(all.log == expected);

  // The first part only, as the content of a signed body.
  FuzzLineLog content(body);
  SignatureRemover remover(content);
  MultipartSplitter removerSplitter(remover, boundary);
  LineMaker removerLines(removerSplitter);
  WriteInBlocks(removerLines, body, block);
  FUZZ_CHECK(content.log == (parts.empty() ? std::string() : parts.front().lines));
  if (!parts.empty()) {
    FUZZ_CHECK(remover.ContentBegin() == parts.front().begin);
    FUZZ_CHECK(remover.ContentEnd() == parts.front().end);
  }

  // The first part as content and signed bytes, the others as signature.
  FuzzLineLog signedContent(body);
  FuzzLineLog signature(body);
  std::string signedBytes;
  StringReceiver signedReceiver(signedBytes);
  SignatureSplitter signatureSplitter(signedContent, signedReceiver, signature);
  MultipartSplitter signedSplitter(signatureSplitter, boundary);
  LineMaker signedLines(signedSplitter);
  WriteInBlocks(signedLines, body, block);
  if (parts.empty()) {
    FUZZ_CHECK(signedContent.log.empty() && signature.log.empty() && signedBytes.empty());
  } else {
    FUZZ_CHECK(signedContent.log == parts.front().lines);
    FUZZ_CHECK(signedBytes == parts.front().joined);
    FUZZ_CHECK(signatureSplitter.ContentBegin() == parts.front().begin);
    FUZZ_CHECK(signatureSplitter.ContentEnd() == parts.front().end);
    FUZZ_CHECK(signature.log == expected.substr(parts.front().lines.size()));
  }
  return 0;
}
