#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/EmptyDataReader.h"
#include "Shared/Portable/Vantreel/Data/HeaderMaker.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Data/TransferMessage.h"
#include "tests/fakes/MessageRecorders.h"

namespace {

const std::string kName47(47, 'n');
const std::string kName48(48, 'n');

struct MessageCase {
  const char* name;
  std::string in;
  std::string out;
};
const MessageCase kMessageCases[] = {
    {"FieldAndBody", "A: 1\r\n\r\nbody", "Begin0 a@0=(1)/4 Body8:<8>body|12 End12"},
    {"ValueRightAfterColon", "x:v\r\n\r\n", "Begin0 x@0=(v)/3 Body7:<7>|7 End7"},
    {"TrailingBlanksStay", "x: v  \n\n", "Begin0 x@0=(v  )/6 Body8:<8>|8 End8"},
    {"ContinuationJoinsWithOneSpace", "x: a\r\n\t  b\r\ny: c\r\n\r\n",
     "Begin0 x@0=(a b)/10 y@12=(c)/16 Body20:<20>|20 End20"},
    {"NameOf47BytesIsDelivered", kName47 + ": v\n\n",
     "Begin0 " + kName47 + "@0=(v)/50 Body52:<52>|52 End52"},
    {"NameOf48BytesDropsItsField", kName48 + ": v\n\tw\nz: 1\n\n",
     "Begin0 z@55=(1)/59 Body61:<61>|61 End61"},
    {"EmptyName", ":v\n\n", "Begin0 @0=(v)/2 Body4:<4>|4 End4"},
    {"NameIsLowerCasedNotTrimmed", "Ab C :x\n\n", "Begin0 ab c @0=(x)/7 Body9:<9>|9 End9"},
    {"LineWithoutColonIsDropped", "junk\na: 1\n\n", "Begin0 a@5=(1)/9 Body11:<11>|11 End11"},
    {"NoEmptyLineStillGetsABody", "a: 1", "Begin0 a@0=(1)/4 Body4:<4>|4 End4"},
    {"BodyKeepsItsEmptyLines", "a: 1\n\nx\n\ny", "Begin0 a@0=(1)/4 Body6:<6>x[7,8][8,9]y|10 End10"},
    {"EmptyMessage", "", "Begin0 Body0:<0>|0 End0"},
};

// Through a LineMaker cut into blocks of every size: a CR ending one block and its LF starting the
// next, or a name cut in two, must give the same fields and offsets as one block.
TEST(MessageMakerTest, FieldsValuesAndOffsetsDoNotDependOnBlockSize) {
  for (const MessageCase& c : kMessageCases) {
    for (std::size_t block : {1, 2, 3, 5, 256}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      MessageRecorder recorder;
      MessageMaker message(recorder);
      LineMaker lines(message);
      WriteInBlocks(lines, c.in, block);
      EXPECT_EQ(recorder.log, c.out);
    }
  }
}

// Alone (a bare header block), the maker skips blank lines and calls neither Begin, Body nor End; a
// field ends at the last break before the next field's line, and a block that ends with a break
// ends its last field where that field's text ends.
TEST(MessageMakerTest, BareHeaderMakerSkipsBlankLines) {
  MessageRecorder recorder;
  HeaderMaker header(recorder);
  LineMaker lines(header);
  WriteInBlocks(lines, "a: 1\r\n\r\nb: 2\r\n", 256);
  EXPECT_EQ(recorder.log, "a@0=(1)/6 b@8=(2)/12 ");
  recorder.log.clear();
  WriteInBlocks(lines, "a: 1", 256);
  EXPECT_EQ(recorder.log, "a@0=(1)/4 ");
}

// The pumps count offsets from the reader's position and keep every byte across their buffers.
TEST(MessageMakerTest, PumpsReadTheWholeReader) {
  const std::string head = "A: 1\r\n\r\n";
  const std::string text = head + std::string(kTransferBufferBytes, 'x') + "\r\ny";
  ConstDataReader reader(text);
  MessageRecorder recorder;
  TransferMessage(reader, recorder);
  EXPECT_EQ(recorder.log, "Begin0 a@0=(1)/4 Body8:<8>" + std::string(kTransferBufferBytes, 'x') +
                              "[4104,4106]y|4107 End4107");

  reader.Rewind();
  std::string lines;
  LineRecorder lineRecorder(lines);
  TransferLines(reader, lineRecorder);
  EXPECT_EQ(lines.substr(0, 12), "<0>A: 1[4,6]");

  reader.Rewind();
  EXPECT_EQ(ReadAllText(reader).Text(), UText<UTF8>(text));

  MessageRecorder empty;
  TransferMessage(EmptyDataReader::Instance(), empty);
  EXPECT_EQ(empty.log, "Begin0 Body0:<0>|0 End0");
}

}  // namespace
