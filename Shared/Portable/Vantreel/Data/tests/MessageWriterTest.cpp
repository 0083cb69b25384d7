#include <gtest/gtest.h>

#include <array>
#include <string>

#include "Shared/Portable/Vantreel/Data/AddHeaderField.h"
#include "Shared/Portable/Vantreel/Data/LineFlattener.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageWriter.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "tests/fakes/MessageRecorders.h"

namespace {

// Writes a message with a folded value, a value in pieces and a body of two lines.
void WriteSample(MessageReceiver& message) {
  message.Begin(0);
  AddHeaderField(message, "N", "a\r\nb");
  const std::array<UText<UTF8>, 2> pieces = {"x", "y"};
  AddHeaderField(message, "C", pieces);
  LineReceiver& body = message.Body(0);
  body.Begin(0);
  body.Text("line1");
  body.LineBreak(0, 0);
  body.Text("line2");
  body.End(0);
  message.End(0);
}

// The writer folds a value's line breaks into continuation lines starting with a TAB, and reading
// the bytes back joins them with one space: what a receiver of the written message will see.
TEST(MessageWriterTest, WritesFieldsFoldedAndReadsBackTheSame) {
  std::string bytes;
  StringReceiver out(bytes);
  LineFlattener flattener(out, "\r\n");
  MessageWriter writer(flattener);
  WriteSample(writer);
  EXPECT_EQ(bytes, "N: a\r\n\tb\r\nC: xy\r\n\r\nline1\r\nline2");

  MessageRecorder recorder;
  MessageMaker message(recorder);
  LineMaker lines(message);
  WriteInBlocks(lines, bytes, bytes.size());
  EXPECT_EQ(recorder.log, "Begin0 n@0=(a b)/8 c@10=(xy)/15 Body19:<19>line1[24,26]line2|31 End31");
}

TEST(MessageWriterTest, EmptyBodyIsBegunAndEnded) {
  MessageRecorder recorder;
  WriteEmptyBody(recorder, 7);
  EXPECT_EQ(recorder.log, "Body7:<7>|7");
}

}  // namespace
