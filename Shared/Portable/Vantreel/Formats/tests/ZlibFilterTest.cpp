#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/Formats/ZlibDataMaker.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"
#include "tests/fakes/FormatsTestSupport.h"
#include "tests/fakes/FilterInBlocks.h"
#include "tests/fakes/RecordingReceiver.h"

namespace {

using Calls = std::vector<std::string>;

std::string Compress(const std::string& content) {
  return FilterBuffer(content.data(), content.data() + content.size());
}

TEST(ZlibFilterTest, FilterBufferMakesACompleteZlibStream) {
  const std::string hello = Compress("hello");
  ASSERT_GE(hello.size(), 2u);
  EXPECT_EQ(hello.substr(0, 2), "\x78\x9C");
  EXPECT_EQ(InflateWithZlib(hello), "hello");
  // Compressed bytes may differ between zlib versions; the empty stream is fixed.
  EXPECT_EQ(Compress(""), std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8));
}

// State must survive any block boundary in both directions, and a flush may hold far more
// output than one 1,024-byte pass (long runs of zeros inflate 1,000-fold).
TEST(ZlibFilterTest, RoundTripDoesNotDependOnBlockSize) {
  const struct {
    const char* name;
    std::string content;
  } kContents[] = {
      {"text", CompressibleBytes(100'000)},
      {"random", RandomBytes(50'000)},
      {"zeros", std::string(3'000'000, '\0')},
  };
  for (const auto& c : kContents) {
    for (std::size_t block :
         {std::size_t{1}, std::size_t{3}, std::size_t{1000}, c.content.size()}) {
      if (block == 1 && c.content.size() > 200'000) {
        continue;  // a byte at a time adds nothing for the large case but time
      }
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      ZlibCompressor compressor;
      const std::string compressed = FilterInBlocks(compressor, c.content, block);
      EXPECT_EQ(InflateWithZlib(compressed), c.content);
      ZlibDecompressor decompressor;
      EXPECT_EQ(FilterInBlocks(decompressor, compressed, block), c.content);
      EXPECT_TRUE(decompressor.IsFlushed());
    }
  }
}

// The bytes after the end of the stream are dropped, whether they come in the block that ends
// the stream or later; the filter must not spin on them.
TEST(ZlibFilterTest, DecompressorIgnoresBytesAfterTheEndOfTheStream) {
  const std::string content = CompressibleBytes(5'000);
  const std::string stream = Compress(content) + "trailing garbage that is no zlib";
  for (std::size_t block : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(block);
    ZlibDecompressor decompressor;
    EXPECT_EQ(FilterInBlocks(decompressor, stream, block), content);
  }
}

TEST(ZlibFilterTest, BrokenStreamsRaiseZlibError) {
  const std::string stream = Compress(CompressibleBytes(20'000));
  std::string corrupt = stream;
  corrupt[0] = '\x12';  // not a zlib header
  std::string flipped = stream;
  flipped[flipped.size() - 1] ^= 0x55;  // wrong checksum of the content
  const struct {
    const char* name;
    std::string input;
  } kCases[] = {
      {"corrupt header", corrupt},
      {"wrong checksum", flipped},
      {"cut in the middle", stream.substr(0, stream.size() / 2)},
      {"cut before the checksum", stream.substr(0, stream.size() - 2)},
      {"empty", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ZlibDecompressor decompressor;
    EXPECT_THROW(FilterInBlocks(decompressor, c.input, 512), ZlibError);
  }
}

TEST(ZlibDataMakerTest, CompressingStageForwardsBeginAndEndAroundTheStream) {
  const std::string content = CompressibleBytes(30'000);
  RecordingReceiver next;
  ZlibCompressingDataMaker maker;
  maker.Attach(next);
  maker.Begin();
  maker.Write(content.data(), content.data() + 10'000);
  maker.Write(content.data(), content.data());
  maker.Write(content.data() + 10'000, content.data() + content.size());
  maker.End();
  EXPECT_EQ(next.calls.front(), "Begin");
  EXPECT_EQ(next.calls.back(), "End");
  EXPECT_EQ(InflateWithZlib(next.bytes), content);
}

TEST(ZlibDataMakerTest, DecompressingStageDropsBytesAfterTheStream) {
  const std::string content = CompressibleBytes(10'000);
  const std::string stream = Compress(content);
  RecordingReceiver next;
  ZlibDecompressingDataMaker maker;
  maker.Attach(next);
  maker.Begin();
  const std::string firstBlock = stream + "after";
  maker.Write(firstBlock.data(), firstBlock.data() + firstBlock.size());
  const std::string later = "more bytes after the end";
  maker.Write(later.data(), later.data() + later.size());
  maker.End();
  EXPECT_EQ(next.bytes, content);
  EXPECT_EQ(next.calls.back(), "End");
}

TEST(ZlibDataMakerTest, DecompressingStageCutShortFailsAtEndWithoutEndingTheNext) {
  const std::string stream = Compress(CompressibleBytes(10'000));
  RecordingReceiver next;
  ZlibDecompressingDataMaker maker;
  maker.Attach(next);
  maker.Begin();
  maker.Write(stream.data(), stream.data() + stream.size() - 3);
  EXPECT_THROW(maker.End(), ZlibError);
  EXPECT_NE(next.calls.back(), "End");
}

}  // namespace
