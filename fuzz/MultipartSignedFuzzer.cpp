// Signed messages (mastheads, signed file lists, client reports) taken apart by the
// MultipartSignedSplitter behind a MessageMaker: the Content-Type field, then the content part and
// the signature parts. Whatever the bytes: the same calls and offsets (or the same failure) at any
// block size and when the splitter is used again; only a multipart/signed message reaches a part;
// the content comes first and once, with the algorithms of its "micalg"; every part lies within the
// message, after its header, and its lines give back exactly its bytes. The input is a byte (block
// size) and the message.
#include <string>

#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MediaTypes.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedSplitter.h"
#include "fuzz/FuzzStreams.h"

namespace {

// "B", "C" with the algorithms and the content's lines, "S" with each signature's lines, "E".
class SignedRecorder : public MultipartSignedReceiver {
 public:
  explicit SignedRecorder(std::string_view message) : lines_(message) {}

  void Begin() override {
    FUZZ_CHECK(log.empty());
    log += "B";
  }
  LineReceiver& Content(HashAlgorithmSet algorithms) override {
    FUZZ_CHECK(log == "B" && !lines_.IsOpen());
    log += "C";
    for (const std::int32_t nid : algorithms) {
      log += std::to_string(nid) + ",";
    }
    algorithms_ = algorithms;
    return lines_;
  }
  LineReceiver& Signature() override {
    FUZZ_CHECK(log.starts_with("BC") && !lines_.IsOpen());
    Flush();
    log += "S";
    return lines_;
  }
  void End() override {
    FUZZ_CHECK(log.starts_with("B") && !lines_.IsOpen());
    Flush();
    log += "E";
  }

  // Where the parts' lines begin; none before the body.
  std::uint64_t FirstOffset() const noexcept { return firstOffset_; }
  const HashAlgorithmSet& Algorithms() const noexcept { return algorithms_; }

  std::string log;

 private:
  void Flush() {
    if (!lines_.log.empty() && firstOffset_ == 0) {
      firstOffset_ = std::stoull(lines_.log.substr(1));
    }
    log += lines_.log;
    lines_.log.clear();
  }

  FuzzLineLog lines_;
  HashAlgorithmSet algorithms_;
  std::uint64_t firstOffset_ = 0;
};

// Remembers where the body starts.
class Splitter : public MultipartSignedSplitter {
 public:
  using MultipartSignedSplitter::MultipartSignedSplitter;
  LineReceiver& Body(std::uint64_t offset) override {
    bodyOffset = offset;
    return MultipartSignedSplitter::Body(offset);
  }
  std::uint64_t bodyOffset = 0;
};

struct Result {
  std::string log;
  std::string failure;
};

Result Split(Splitter& splitter, SignedRecorder& recorder, MessageMaker& messages,
             std::string_view message, std::size_t block) {
  recorder.log.clear();
  Result result;
  LineMaker lines(messages);
  try {
    WriteInBlocks(lines, message, block);
  } catch (const NotASignedMessage&) {
    result.failure = "not signed";
  } catch (const InvalidMIMEData&) {
    result.failure = "invalid";
  } catch (...) {
    FuzzUnexpectedException();
  }
  result.log = recorder.log;
  if (result.failure.empty()) {
    FUZZ_CHECK(splitter.ContentType().Code() == kMediaTypeMultipartSigned);
    FUZZ_CHECK(recorder.log.starts_with("B") && recorder.log.ends_with("E"));
    FUZZ_CHECK(recorder.FirstOffset() == 0 || recorder.FirstOffset() >= splitter.bodyOffset);
    if (recorder.log.starts_with("BC")) {
      FUZZ_CHECK(recorder.Algorithms() == splitter.ContentType().MicAlg());
    }
  } else {
    FUZZ_CHECK(recorder.log.empty());  // failures come before any part
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t block = input.TakeByte() % 16 + 1;
  const std::string_view message = input.Rest();

  SignedRecorder recorder(message);
  Splitter splitter(recorder);
  MessageMaker messages(splitter);
  const Result whole = Split(splitter, recorder, messages, message, message.size() + 1);
  for (const std::size_t size : {block, std::size_t{1}}) {
    // A fresh chain, then the used one again.
    SignedRecorder freshRecorder(message);
    Splitter freshSplitter(freshRecorder);
    MessageMaker freshMessages(freshSplitter);
    const Result fresh = Split(freshSplitter, freshRecorder, freshMessages, message, size);
    FUZZ_CHECK(fresh.log == whole.log && fresh.failure == whole.failure);
    const Result again = Split(splitter, recorder, messages, message, size);
    FUZZ_CHECK(again.log == whole.log && again.failure == whole.failure);
  }
  return 0;
}
