/*
 * Drives the byte pipeline from readers through filters to receivers and checks the exact calls
 * that come out at the far end. The fakes above the tests stand at both ends: a reader that can
 * deliver small or empty portions, and receivers that log each call or keep the bytes and the size
 * of every block. A stream is one Begin, some Writes and one End, and many expectations are about
 * which of these calls pass a stage, not just about the bytes. Receivers that share one Calls list
 * also show the order between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/DataAppender.h"
#include "Shared/Portable/Vantreel/Data/DataFilterer.h"
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Data/WriteHeaderField.h"

namespace {

using Calls = std::vector<std::string>;

// Records every call as "Begin", "Write(bytes)" or "End", prefixed with its name when it has one.
class RecordingReceiver : public DataReceiver {
 public:
  explicit RecordingReceiver(Calls& calls, std::string name = "") : calls_(calls), name_(name) {}
  void Begin() override { calls_.push_back(name_ + "Begin"); }
  void Write(const char* begin, const char* end) override {
    calls_.push_back(name_ + "Write(" + std::string(begin, end) + ")");
  }
  void End() override { calls_.push_back(name_ + "End"); }

 private:
  Calls& calls_;
  std::string name_;
};

// Keeps the bytes and the size of each Write.
struct CollectingReceiver : DataReceiver {
  void Begin() override {}
  void Write(const char* begin, const char* end) override {
    sizes.push_back(static_cast<std::size_t>(end - begin));
    data.append(begin, end);
  }
  void End() override {}
  std::string data;
  std::vector<std::size_t> sizes;
};

// A reader over a string that gives at most "chunk" bytes per ReadSome; with "stallFirst" the first
// ReadSome produces nothing.
class ChunkedReader : public DataReader {
 public:
  ChunkedReader(std::string data, std::size_t chunk, bool stallFirst = false)
      : data_(std::move(data)), chunk_(chunk), stall_(stallFirst) {}
  // Counts the calls so that a test can prove a transfer starts from the reader's current
  // position.
  void Rewind() override {
    ++rewinds;
    position_ = 0;
  }
  bool AtEnd() override { return position_ == data_.size(); }
  void ReadSome(MutableByteRange& range) override {
    // Leaves the range untouched while AtEnd is still false for a non-empty string, so a caller
    // must take an empty read as "try again" and not as the end.
    if (stall_) {
      stall_ = false;
      return;
    }
    // The smallest of the three limits wins: the chunk, the room in the range and the bytes left.
    // The last one keeps position_ from passing the size, which AtEnd compares for equality.
    std::size_t n = std::min({chunk_, range.Length(), data_.size() - position_});
    data_.copy(range.position, n, position_);
    range.position += n;
    position_ += n;
  }
  int rewinds = 0;

 private:
  std::string data_;
  std::size_t chunk_;
  bool stall_;
  std::size_t position_ = 0;
};

// Counts Filter calls and copies like the base filter.
class CountingFilter : public DataFilter {
 public:
  // The count goes up before the base filter copies, so a call that moves no bytes is still seen.
  void Filter(ConstByteRange& input, MutableByteRange& output) override {
    ++calls;
    DataFilter::Filter(input, output);
  }
  int calls = 0;
};

TEST(DataFiltererTest, EmptyBlocksReachNeitherTheFilterNorTheNextReceiver) {
  Calls calls;
  RecordingReceiver next(calls);
  CountingFilter filter;
  DataFilterer filterer(next, filter);
  filterer.Begin();
  // An empty block comes in two forms, null pointers here and a valid pointer with no length
  // below; both have to be dropped.
  filterer.Write(nullptr, nullptr);
  const char* text = "abc";
  filterer.Write(text, text);
  filterer.End();
  EXPECT_EQ(filter.calls, 0);
  EXPECT_EQ(calls, (Calls{"Begin", "End"}));
}

TEST(DataFiltererTest, AbsorbedBlockStillGivesOneEmptyWrite) {
  Calls calls;
  RecordingReceiver next(calls);
  HexDecoder decoder;
  DataFilterer filterer(next, decoder);
  filterer.Begin();
  filterer.WriteBytes("a");   // half a pair: nothing comes out
  filterer.WriteBytes("bc");  // completes it, holds the next half
  filterer.WriteBytes("d");
  filterer.End();  // flushed: only End
  // "a" is held and gives the empty Write, "bc" completes AB and holds c, and "d" completes CD.
  // Nothing is held at the end, so End adds no further Write.
  EXPECT_EQ(calls, (Calls{"Begin", "Write()", "Write(\xAB)", "Write(\xCD)", "End"}));
}

TEST(DataFiltererTest, LargeOutputArrivesInBufferSizedWrites) {
  CollectingReceiver collector;
  HexEncoder encoder;
  DataFilterer filterer(collector, encoder);
  ReceiveWholeData(filterer, std::string(1500, '\x5A'));
  // Each byte becomes two digits, so 1500 bytes give 3000 characters: two full blocks of 1024 and
  // a rest of 952.
  EXPECT_EQ(collector.sizes, (std::vector<std::size_t>{1024, 1024, 952}));
  std::string expected;
  for (int i = 0; i < 1500; ++i) {
    expected += "5a";
  }
  EXPECT_EQ(collector.data, expected);
}

TEST(TransferDataTest, EmptyReaderGivesExactlyBeginAndEnd) {
  Calls calls;
  RecordingReceiver receiver(calls);
  ChunkedReader reader("", 10);
  TransferData(reader, receiver);
  EXPECT_EQ(calls, (Calls{"Begin", "End"}));
}

TEST(TransferDataTest, PassesEveryReadOnIncludingEmptyOnesAndNeverRewinds) {
  Calls calls;
  RecordingReceiver receiver(calls);
  ChunkedReader reader("abcde", 2, /*stallFirst=*/true);
  TransferData(reader, receiver);
  // The stalled first read is passed on as Write(); after it five bytes in chunks of two arrive as
  // 2, 2 and 1.
  EXPECT_EQ(calls, (Calls{"Begin", "Write()", "Write(ab)", "Write(cd)", "Write(e)", "End"}));
  EXPECT_EQ(reader.rewinds, 0);

  // More than one transfer buffer: nothing is lost between reads.
  const std::string big(10000, 'x');
  // The chunk is larger than the whole string, so the size of each read is set by the transfer's
  // own buffer: 4096 + 4096 + 1808 = 10000.
  ChunkedReader large(big, 100000);
  CollectingReceiver collector;
  TransferData(large, collector);
  EXPECT_EQ(collector.data, big);
  EXPECT_EQ(collector.sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
}

TEST(DataReaderTest, ReadExactlyFillsTheRangeOrRaisesNoMoreData) {
  ChunkedReader exhausted("", 4);
  char byte = 0;
  // An empty range is already full, so it succeeds even on a reader that has ended.
  EXPECT_NO_THROW(exhausted.ReadExactly(&byte, &byte));
  EXPECT_THROW(exhausted.ReadExactly(&byte, &byte + 1), NoMoreData);

  ChunkedReader trickle("hello", 1, /*stallFirst=*/true);
  char five[5];
  // ReadExactly has to keep calling ReadSome: the first call yields nothing and the next five
  // yield one byte each.
  trickle.ReadExactly(five, five + 5);
  EXPECT_EQ(std::string(five, 5), "hello");

  ChunkedReader shortReader("abc", 2);
  char buffer[5] = {};
  // Three bytes arrive in reads of 2 and 1 before the reader ends, two short of the five asked
  // for.
  EXPECT_THROW(shortReader.ReadExactly(buffer, buffer + 5), NoMoreData);
  EXPECT_EQ(std::string(buffer, 3), "abc");  // what was read stays in the range
}

TEST(DataStagesTest, AppenderTeeAndIgnoreForwardAsDocumented) {
  Calls calls;
  RecordingReceiver target(calls);
  DataAppender appender(target);
  ReceiveWholeData(appender, "one");
  ReceiveWholeData(appender, "two");
  // The appender holds back Begin and End, so two whole streams reach the target as plain Writes
  // and it can go on with a stream begun elsewhere.
  EXPECT_EQ(calls, (Calls{"Write(one)", "Write(two)"}));

  calls.clear();
  RecordingReceiver first(calls, "1:");
  RecordingReceiver second(calls, "2:");
  DataTee2 tee;
  tee.Attach(first, second);
  ReceiveWholeData(tee, "x");
  // Each call reaches the first receiver and then the second before the next call is made.
  EXPECT_EQ(calls, (Calls{"1:Begin", "2:Begin", "1:Write(x)", "2:Write(x)", "1:End", "2:End"}));

  EXPECT_EQ(&IgnoreDataReceiver::Instance(), &IgnoreDataReceiver::Instance());
  IgnoreDataReceiver::Instance().End();  // any order of calls is accepted
  ReceiveWholeData(IgnoreDataReceiver::Instance(), "dropped");
}

// The shape of an HTTP message receiver: Header hands out the value receiver.
class RecordingMessage {
 public:
  // The message and its value receiver log to the same list, so the header calls and the value's
  // stream show up in one order.
  explicit RecordingMessage(Calls& calls) : calls_(calls), value_(calls) {}
  DataReceiver& Header(UText<UTF8> name) {
    calls_.push_back("Header(" + name.StdString() + ")");
    return value_;
  }
  void EndHeader() { calls_.push_back("EndHeader"); }

 private:
  Calls& calls_;
  RecordingReceiver value_;
};

TEST(WriteHeaderFieldTest, SendsTheValueAsOneStreamBetweenHeaderAndEndHeader) {
  Calls calls;
  RecordingMessage message(calls);
  WriteHeaderField(message, "x-a", "v");
  EXPECT_EQ(calls, (Calls{"Header(x-a)", "Begin", "Write(v)", "End", "EndHeader"}));
}

TEST(DataFilterTest, FilterRangeIgnoresEmptyInputAndDropsWhatDoesNotFit) {
  CountingFilter filter;
  char out[3];
  MutableByteRange output(out, out + 3);
  // An empty text returns before the filter is called, hence the count of zero.
  filter.FilterRange(UText<UTF8>(), output);
  EXPECT_EQ(filter.calls, 0);
  // Six bytes meet room for three: "abc" is written, "def" is lost, and no exception tells the
  // caller.
  filter.FilterRange("abcdef", output);
  EXPECT_EQ(std::string(out, 3), "abc");
  EXPECT_TRUE(output.IsFull());
}

}  // namespace
