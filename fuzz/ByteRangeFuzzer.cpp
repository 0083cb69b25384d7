// The "Range" header of a file request. ParseRangeHeader raises only InvalidRange, NotANumeral
// and NumeralTooLarge and its range is ordered; ResolveRangeRequest never raises, and the answer a
// file reader gives for its range holds exactly the bytes of the file that its head announces.
// The input is a byte (the file's size, 0 to 255 bytes) and the header value.
#include <cstdlib>
#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/AsyncHTTPFileReader.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ByteRange.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Collects everything it is offered.
class Collector : public AsyncDataWriter {
 public:
  void Write(ConstByteRange& range) override {
    bytes.append(range.begin, range.end);
    range.begin = range.end;
  }
  std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t fileSize = input.TakeByte();
  const std::string_view value = input.Rest();
  HTTPHeaderMap headers;
  headers.Add("Range", UText<UTF8>(value.data(), value.data() + value.size()));

  ByteRange parsed;
  if (FuzzExpecting<InvalidRange, NotANumeral, NumeralTooLarge>(
          [&] { parsed = ParseRangeHeader(headers); })) {
    FUZZ_CHECK(parsed.first <= parsed.last);
  }
  const RangeAnswer answer = ResolveRangeRequest(headers, fileSize);
  if (answer.kind == RangeAnswer::Kind::kUnsatisfiable) {
    return 0;
  }
  FUZZ_CHECK(answer.range.first <= answer.range.last);
  FUZZ_CHECK(fileSize == 0 || answer.range.first < fileSize);

  std::string file(fileSize, '\0');
  for (std::size_t i = 0; i < fileSize; ++i) {
    file[i] = static_cast<char>('a' + i % 26);
  }
  const std::string path = FuzzScratchDirectory() + "/file";
  WriteFuzzFile(path, file);
  AsyncHTTPFileReader reader(
      std::make_unique<WindowsPlatform::FileReadingPath>(FileLocation(path.c_str())),
      answer.range, 0, HTTPResponse(), "");
  Collector collector;
  while (!reader.IsDone()) {
    reader.Read(collector, 2'048);
  }
  FUZZ_CHECK(reader.IsComplete());
  const std::size_t headEnd = collector.bytes.find("\r\n\r\n");
  FUZZ_CHECK(headEnd != std::string::npos);
  const std::string body = collector.bytes.substr(headEnd + 4);
  const std::size_t lengthAt = collector.bytes.find("Content-Length: ");
  FUZZ_CHECK(lengthAt != std::string::npos);
  FUZZ_CHECK(std::strtoull(collector.bytes.c_str() + lengthAt + 16, nullptr, 10) == body.size());
  const std::size_t first = reader.StatusCode() == 206 ? answer.range.first : 0;
  FUZZ_CHECK(file.compare(first, body.size(), body) == 0);
  return 0;
}
