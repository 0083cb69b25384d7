/*
 * Checks the receivers at the end of a text stream and the bridges between byte streams and text
 * streams. Lines, strings, vectors and decoded bytes are each built by one Begin, some pieces and
 * an End, and the tests look at when the target changes and what a second Begin discards. The
 * bridges add or remove the encoding that a text stream carries at Begin and have to leave the
 * bytes alone. The case filters and the Base64 decoder are checked for input that is cut off by a
 * full output or split between calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/AsciiCaseFilters.h"
#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Data/LineListMaker.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/TextEncodingDataRemover.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Data/UStringAppender.h"
#include "Shared/Portable/Vantreel/Data/UStringReceiver.h"
#include "Shared/Portable/Vantreel/Data/VectorAppender.h"

namespace {

using namespace std::literals;
using Lines = std::vector<CopiedUString<UTF8>>;

// Copies the lines into plain strings, so that gtest can compare them and print them when they
// differ.
std::vector<std::string> AsStrings(const Lines& lines) {
  std::vector<std::string> strings;
  for (const CopiedUString<UTF8>& line : lines) {
    strings.push_back(line.Text().StdString());
  }
  return strings;
}

TEST(LineListMakerTest, CollectsOneLineMoreThanItGetsBreaks) {
  Lines lines;
  LineListMaker maker(lines);
  maker.Begin(0);
  maker.End(0);
  // A stream without text or breaks still is one line, an empty one.
  EXPECT_EQ(AsStrings(lines), (std::vector<std::string>{""}));

  maker.Begin(0);  // a second stream replaces the lines of the first
  maker.Text("a");
  maker.LineBreak(1, 2);
  maker.Text("b");
  maker.End(3);
  EXPECT_EQ(AsStrings(lines), (std::vector<std::string>{"a", "b"}));

  maker.Begin(0);
  maker.Text("pie");
  maker.Text("ces");  // a line in several pieces
  maker.LineBreak(6, 8);
  maker.End(8);
  // The break after "pieces" opens another line, so a text that ends in a break yields an empty
  // last line.
  EXPECT_EQ(AsStrings(lines), (std::vector<std::string>{"pieces", ""}));
}

TEST(UStringReceiverTest, ReplacesTheTargetOnlyAtEnd) {
  AutoUString<UTF8> target("old");
  {
    UStringReceiver<AutoUString<UTF8>> receiver(target);
    TextEncodingDataLabeller<UTF8> labeller(receiver);
    labeller.Begin();
    labeller.WriteBytes("new ").WriteBytes("text");
    // The pieces gather in the receiver until End, so whoever reads the target sees the old text
    // or the whole new one.
    EXPECT_EQ(target, "old");
    labeller.End();
    EXPECT_EQ(target, "new text");
  }
  CopiedUString<UTF8> copied("kept");
  {
    UStringReceiver<CopiedUString<UTF8>> abandoned(copied);
    abandoned.Begin(UTF8());
    abandoned.Write(std::string(100, 'x'));  // beyond the inline buffer
  }
  EXPECT_EQ(copied, "kept");  // a text that never ends leaves the target alone

  UStringReceiver<CopiedUString<UTF8>> receiver(copied);
  const std::string longText(300, 'y');
  receiver.Begin(UTF8());
  receiver.Write(longText);
  receiver.End();
  EXPECT_EQ(copied, UText<UTF8>(longText));
  // The receiver is still alive here, yet the finished string doesn't share its storage with it.
  EXPECT_FALSE(copied.SharesStorage());
}

TEST(UStringBuilderTest, LengthCountsHeldAndAppendedUnits) {
  UStringBuilder<UTF8> builder;
  builder.Begin(UTF8());
  builder.Write("0123456789");
  // Length adds its argument to the ten units held, 10 + 5 = 15, without appending it, as the next
  // line shows.
  EXPECT_EQ(builder.Length("abcde"), 15u);
  EXPECT_EQ(builder.TakeString(), "0123456789");
  builder.Begin(UTF8());  // begun again: the old text is gone
  EXPECT_EQ(builder.Length(UText<UTF8>()), 0u);

  UStringBuilder<UTF16> wide(1000);
  wide.Begin(UTF16());
  wide.Write(u"\u00E9t\u00E9");
  // Three units are held and one is added. In UTF-8 the same text would count six, since each
  // accented letter takes two bytes there.
  EXPECT_EQ(wide.Length(u"!"), 4u);  // code units, on both sides
  // The capacity asked for in the constructor goes along with the string that is taken out.
  EXPECT_GE(wide.TakeString().Capacity(), 1000u);
}

TEST(TextBridgesTest, LabelAppendAndRemoveKeepTheBytes) {
  // The labeller hands the charset name over at Begin.
  struct NameRecorder : UTextReceiver<IANANamedTextEncoding> {
    void Begin(const IANANamedTextEncoding& encoding) override {
      name = encoding.Text().StdString();
    }
    void Write(UText<IANANamedTextEncoding> text) override { bytes += text.StdString(); }
    std::string name, bytes;
  } named;
  TextEncodingDataLabeller<IANANamedTextEncoding> labeller(named,
                                                           IANANamedTextEncoding("iso-8859-2"));
  ReceiveWholeData(labeller, "\xB1\xB3");
  EXPECT_EQ(named.name, "iso-8859-2");
  EXPECT_EQ(named.bytes, "\xB1\xB3");
  // A charset name is held in a fixed capacity, so 49 characters raise an error and the name is
  // not cut.
  EXPECT_THROW(IANANamedTextEncoding(std::string(49, 'x')), ConstDataCapacityExceeded);

  AutoUString<UTF8> existing("head:");
  UStringAppender<UTF8> appender(existing);
  // Unlike the UStringReceiver above, Begin and End leave the text already in the target in place.
  appender.Begin(UTF8());
  appender.Write("tail");
  appender.End();
  EXPECT_EQ(existing, "head:tail");

  std::string bytes = "stale";
  StringReceiver sink(bytes);
  TextEncodingDataRemover<UTF8> remover(sink);
  remover.Begin(UTF8());
  // The sv suffix carries the length, so the zero byte counts as text; converted from a plain
  // literal, the view would end after "a".
  remover.Write("a\0b"sv);
  remover.End();
  EXPECT_EQ(bytes, "a\0b"s);

  ByteVector vector;
  VectorAppender vectorAppender;
  // The appender has no target until it is attached, and End lets go of it, so each stream needs
  // an Attach of its own.
  vectorAppender.Attach(vector);
  ReceiveWholeData(vectorAppender, "xy");
  EXPECT_EQ(vector.AsText(), "xy");
  EXPECT_FALSE(vectorAppender.IsAttached());  // End detaches
}

TEST(AsciiCaseFiltersTest, MapOnlyLettersAndStopAtAFullOutput) {
  const std::string input = "AZaz09-_ \x80\xC3\x89\xFF";
  // Bytes from 0x80 up pass unchanged. C3 89 is a capital letter in UTF-8, and changing its bytes
  // one by one could break the sequence.
  EXPECT_EQ(FilterToString(input, Ascii::CaseLoweringFilter::Instance()),
            "azaz09-_ \x80\xC3\x89\xFF");
  EXPECT_EQ(FilterToString(input, Ascii::CaseRaisingFilter::Instance()),
            "AZAZ09-_ \x80\xC3\x89\xFF");
  EXPECT_EQ(Ascii::UpperCaseString("utf-8"), "UTF-8");

  ConstByteRange in(UText<UTF8>("ABCDEF"));
  char out[4];
  MutableByteRange output(out, out + 4);
  Ascii::CaseLoweringFilter::Instance().Filter(in, output);
  EXPECT_EQ(std::string(out, 4), "abcd");
  // The filter advances the input by what it converted, so the caller can go on with "EF" once
  // there is room again.
  EXPECT_EQ(UText<UTF8>(in), "EF");
  MutableByteRange full(out, out);
  Ascii::CaseLoweringFilter::Instance().Filter(in, full);  // no room: nothing consumed, no throw
  EXPECT_EQ(UText<UTF8>(in), "EF");
}

TEST(Base64DecodingDataMakerTest, DecodesLinesIntoOneStream) {
  std::string bytes;
  StringReceiver sink(bytes);
  Base64DecodingDataMaker maker(sink);
  maker.Begin(0);
  maker.Text("Zm9v");
  maker.LineBreak(4, 6);
  maker.Text("Ym");
  // The four characters of "YmFy" come in two pieces, so the decoder has to carry bits from one
  // Text call to the next; the offsets count the breaks too, which is why the second one is at 10.
  maker.Text("Fy");
  maker.LineBreak(10, 12);
  maker.Text("");
  maker.End(12);
  EXPECT_EQ(bytes, "foobar");

  maker.Begin(0);  // leftover bits of an earlier stream are forgotten
  // "Zg" holds 12 bits: one byte, "f", and four left over. If those stayed, they would shift
  // everything decoded from the next stream.
  maker.Text("Zg");
  maker.End(2);
  maker.Begin(0);
  maker.Text("YQ==");
  maker.End(4);
  EXPECT_EQ(bytes, "a");
}

}  // namespace
