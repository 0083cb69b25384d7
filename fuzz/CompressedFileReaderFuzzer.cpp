// The reader of "##SC001" containers (report batches, site files). Read in blocks of a size the
// input chooses, a container gives exactly what zlib itself inflates from it, or fails with one of
// the documented failures where zlib fails too; a rewound reader gives the same bytes again. The
// input is a byte (block size, byte limit, and whether the rest is the container itself or the
// content of a well-formed container made from it) and the bytes.
#include <stdexcept>
#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileReader.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "tests/fakes/FormatsTestSupport.h"
#include "fuzz/FuzzContainer.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Everything the reader gives, read in blocks of the size.
std::string ReadAll(CompressedFileReader& reader, std::size_t block) {
  std::string content;
  std::string buffer(block, '\0');
  while (reader.HasData()) {
    MutableByteRange range(buffer.data(), buffer.data() + buffer.size());
    reader.ReadSome(range);
    content.append(buffer.data(), range.position);
  }
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const bool wrap = choice & 1;
  const std::size_t block = std::size_t{1} << (choice >> 1 & 15);
  const std::uint64_t limit = choice & 0x80 ? 2000 : 0;
  const std::string container = wrap ? InFuzzContainer(input.Rest()) : std::string(input.Rest());

  // What zlib itself inflates from the content of a "##SC001" container.
  std::string inflated;
  const bool zlibComplete =
      container.size() >= kContainerHeaderBytes &&
      std::string_view(container).starts_with(std::string_view(kCompressedContainerTag, 8)) &&
      FuzzExpecting<std::runtime_error>(
          [&] { inflated = InflateWithZlib(container.substr(kContainerHeaderBytes)); });
  ConstDataReader source{UText<UTF8>(container)};
  CompressedFileReader reader;
  reader.SetByteLimit(limit);
  std::string content;
  const bool read = FuzzExpecting<NoMoreData, FileStartingBytesNotRecognized, ZlibError,
                                  UntrustedByteLimitExceeded>([&] {
    reader.Open(source);
    content = ReadAll(reader, block);
  });
  if (read) {
    FUZZ_CHECK(zlibComplete && content == inflated);
    FUZZ_CHECK(reader.ProducedCount() == kContainerHeaderBytes + content.size());
    FUZZ_CHECK(limit == 0 || content.size() + kContainerHeaderBytes <= limit + block + 1024);
    if (wrap) {
      FUZZ_CHECK(content == input.Rest());
    }
    reader.Rewind();
    FUZZ_CHECK(ReadAll(reader, block) == content);
  } else if (wrap && limit == 0) {
    FUZZ_CHECK(!"a well-formed container failed");
  }
  return 0;
}
