/*
 * Drives MultipartWriter from parts to body bytes and, in one test, back again through
 * MultipartMaker. The writer gets its boundary and output first, then Begin, a Part and EndPart
 * around the lines of each part, and End. Other tests cover the boundary itself: how a random one
 * is made, which ones are refused, and what happens when a part contains its own delimiter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/LineFlattener.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartBoundary.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartWriter.h"
#include "tests/fakes/MessageRecorders.h"

namespace {

const std::size_t kBlocks[] = {1, 2, 3, 1024};

// The parts through the writer and a CR LF flattener; each part's bytes are cut into lines by a
// LineMaker fed in blocks.
std::string Write(MultipartWriter& writer, const std::vector<std::string>& parts,
                  std::size_t block) {
  std::string body;
  StringReceiver bytes(body);
  // The writer puts out lines, not bytes; the flattener joins them with CR LF, whatever break the
  // part used.
  LineFlattener flattener(bytes, "\r\n");
  writer.SetOutput(flattener);
  writer.Begin(0);
  for (const std::string& part : parts) {
    // A line maker for each part, so no partly read line or CR passes from one part to the next.
    LineMaker lines(writer.Part(0));
    WriteInBlocks(lines, part, block);
    writer.EndPart(0);
  }
  writer.End(0);
  return body;
}

// Each part's lines, read back from the body and joined by CR LF.
class PartCollector : public MultipartReceiver, public LineReceiver {
 public:
  void Begin(std::uint64_t) override {}
  // The string is added here and not when text arrives, so a part without text still counts as
  // one. Text and LineBreak append to the last string and need a Part call first.
  LineReceiver& Part(std::uint64_t) override {
    parts.emplace_back();
    return *this;
  }
  void EndPart(std::uint64_t) override {}
  void End(std::uint64_t) override {}
  void Text(UText<UTF8> piece) override { parts.back() += piece.StdString(); }
  void LineBreak(std::uint64_t, std::uint64_t) override { parts.back() += "\r\n"; }

  std::vector<std::string> parts;
};

// Even the first delimiter has a CR LF before it. Those breaks belong to the delimiters, so "p1"
// is read back without one.
TEST(MultipartWriterTest, WritesDelimitersBeforeEveryPartAndAfterTheLast) {
  for (std::size_t block : kBlocks) {
    SCOPED_TRACE("block " + std::to_string(block));
    MultipartWriter writer;
    writer.SetBoundary("B");
    EXPECT_EQ(Write(writer, {"p1", "p2"}, block), "\r\n--B\r\np1\r\n--B\r\np2\r\n--B--\r\n");
  }
}

// Lines that only look like the delimiter are written, and a reader gets the parts back exactly.
TEST(MultipartWriterTest, ReaderGetsThePartsBack) {
  // The first part ends in a break of its own, which must survive beside the delimiter's. The
  // others are an empty part, "--B" in mid-line and "--b" in the wrong case.
  const std::vector<std::string> parts = {"a\r\n--\r\n-B\r\n", "", "x--B\r\n\r\n--b", "last"};
  for (std::size_t block : kBlocks) {
    SCOPED_TRACE("block " + std::to_string(block));
    MultipartWriter writer;
    writer.SetBoundary("B");
    const std::string body = Write(writer, parts, block);
    PartCollector collector;
    MultipartMaker maker;
    // The cast picks the multipart side of the collector, which is a line receiver too.
    LineMaker lines(maker.SetUp(writer.Boundary(), static_cast<MultipartReceiver&>(collector)));
    WriteInBlocks(lines, body, 1024);
    EXPECT_EQ(collector.parts, parts);
  }
}

TEST(MultipartWriterTest, FreshBoundariesAreRandomAndValid) {
  MultipartWriter first;
  MultipartWriter second;
  const std::string alphabet = kMultipartBoundaryAlphabet;
  for (const MultipartWriter* writer : {&first, &second}) {
    const std::string boundary = writer->Boundary().StdString();
    EXPECT_EQ(boundary.size(), 32u);
    EXPECT_EQ(boundary.find_first_not_of(alphabet), std::string::npos) << boundary;
    EXPECT_NO_THROW(ValidateMultipartBoundary(writer->Boundary()));
  }
  EXPECT_NE(first.Boundary(), second.Boundary());
}

// The prefix is followed by a blank and 32 characters: 5 + 1 + 32 = 38. A prefix of 40 gives 73,
// which fits the buffer of 80 but passes the 70 a boundary may have. A prefix of 80 leaves no room
// in the buffer at all, hence the other exception.
TEST(MultipartWriterTest, MadeBoundaryKeepsItsPrefixAndFitsItsBuffer) {
  ConstData<80> boundary;
  MakeMultipartBoundary(boundary, "relay", true);
  EXPECT_EQ(boundary.Length(), 38u);
  EXPECT_EQ(boundary.Text().View().substr(0, 6), "relay ");
  EXPECT_THROW(MakeMultipartBoundary(boundary, std::string(40, 'p'), true), BadMultipartBoundary);
  EXPECT_THROW(MakeMultipartBoundary(boundary, std::string(80, 'p'), true), DataOverflow);
}

// A boundary has 1 to 70 characters of the alphabet; a blank may stand inside but not at the end.
// A refused one must leave the writer's earlier boundary in place, so the old value is copied
// before the call.
TEST(MultipartWriterTest, BoundariesOutsideTheRulesAreRefused) {
  for (const std::string& boundary :
       {std::string(70, 'a'), std::string("a b"), std::string("09AZaz'()+_,-./:=?")}) {
    MultipartWriter writer;
    EXPECT_NO_THROW(writer.SetBoundary(boundary)) << boundary;
    EXPECT_EQ(writer.Boundary(), UText<UTF8>(boundary));
  }
  for (const std::string& boundary :
       {std::string(71, 'a'), std::string(), std::string("abc "), std::string("a@b"),
        std::string("a\tb"), std::string("\xC3\xA9")}) {
    MultipartWriter writer;
    const std::string before = writer.Boundary().StdString();
    EXPECT_THROW(writer.SetBoundary(boundary), BadMultipartBoundary) << boundary;
    EXPECT_EQ(writer.Boundary(), UText<UTF8>(before));
  }
}

// A reader takes a line that begins with "--B" as a delimiter whatever follows, so the padded line
// is refused as well. After the throw the writer holds a fresh boundary of 32 characters in place
// of "B", and the caller can write the whole body again.
TEST(MultipartWriterTest, PartHoldingItsDelimiterGetsTheWriterANewBoundary) {
  for (const char* line : {"--B", "--B--", "--B padding"}) {
    for (std::size_t block : kBlocks) {
      SCOPED_TRACE(std::string(line) + ", block " + std::to_string(block));
      MultipartWriter writer;
      writer.SetBoundary("B");
      EXPECT_THROW(Write(writer, {"text\n" + std::string(line) + "\nmore"}, block),
                   PartContainsPartBoundary);
      EXPECT_EQ(writer.Boundary().Length(), 32u);
    }
  }
}

TEST(MultipartWriterTest, TextPieceWithALineBreakIsRefused) {
  for (const char* piece : {"a\nb", "\r", "--\n"}) {
    SCOPED_TRACE(piece);
    std::string body;
    StringReceiver bytes(body);
    LineFlattener flattener(bytes, "\r\n");
    MultipartWriter writer;
    writer.SetBoundary("B");
    writer.SetOutput(flattener);
    writer.Begin(0);
    // The piece is handed over directly, since a LineMaker would turn its break into a LineBreak
    // call and the check would not be reached.
    LineReceiver& part = writer.Part(0);
    part.Begin(0);
    EXPECT_THROW(part.Text(piece), LineContainsLineBreak);
  }
}

}  // namespace
