#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Shared/Portable/Vantreel/Data/DataFilterer.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLDecoder.h"
#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"
#include "Shared/Portable/Vantreel/HTTP/URLEncoder.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLParameter.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Text/ICUInitialization.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

// The filter driven through a DataFilterer a byte at a time (its output buffer is large).
std::string FilterByteAtATime(DataFilter& filter, const std::string& input) {
  std::string output;
  StringReceiver receiver(output);
  DataFilterer filterer(receiver, filter);
  filterer.Begin();
  for (const char& byte : input) {
    filterer.Write(&byte, &byte + 1);
  }
  filterer.End();
  return output;
}

// The filter called directly with one input byte and one output byte of room at a time, then
// flushed the same way: every state must survive a full output.
std::string FilterThroughOneByteRanges(DataFilter& filter, const std::string& input) {
  std::string output;
  std::size_t at = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    char room = 0;
    MutableByteRange out(&room, &room + 1);
    if (at < input.size()) {
      ConstByteRange in(input.data() + at, input.data() + at + 1);
      filter.Filter(in, out);
      at = static_cast<std::size_t>(in.begin - input.data());
    } else if (!filter.IsFlushed()) {
      filter.Flush(out);
    } else {
      return output;
    }
    output.append(&room, out.position);
  }
  ADD_FAILURE() << "the filter made no progress";
  return output;
}

// The bytes a class leaves unescaped, in byte order.
std::string Members(const CharacterClass& set) {
  std::string members;
  for (int b = 0; b < 256; ++b) {
    if (set.Contains(static_cast<char>(b))) {
      members += static_cast<char>(b);
    }
  }
  return members;
}

TEST(URLCodingTest, ClassesHoldExactlyTheirBytes) {
  const std::string alphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  auto with = [&](std::string extra) {
    std::string all = alphanumeric + extra;
    std::sort(all.begin(), all.end());
    return all;
  };
  EXPECT_EQ(Members(URLUnreservedChars()), with("-._~"));
  EXPECT_EQ(Members(URLPathSegmentChars()), with("-._~!$&'()*+,;=:@%"));
  EXPECT_EQ(Members(URLFirstSegmentChars()), with("-._~!$&'()*+,;=@%"));
  EXPECT_EQ(Members(URLQueryChars()), with("-._~!$&'()*+,;=:@%/?"));
  EXPECT_EQ(Members(URLQueryParameterChars()), with("-._~!$'()*,:@%/ "));
  EXPECT_EQ(Members(AllBytesCharClass()).size(), 256u);
  EXPECT_TRUE(TextInCharClass("a-b", URLUnreservedChars()));
  EXPECT_FALSE(TextInCharClass("a%b", URLUnreservedChars()));
  EXPECT_TRUE(TextHasOnlyCharClass("a%b", URLUnreservedChars()));
  EXPECT_FALSE(TextHasOnlyCharClass("a b", URLUnreservedChars()));
}

struct EncodeCase {
  std::string in;
  const CharacterClass& unescaped;
  const char* out;
};
const EncodeCase kEncodeCases[] = {
    {"a b/c", URLPathSegmentChars(), "a%20b%2fc"},
    {"100%", URLUnreservedChars(), "100%25"},
    {"100%", URLPathSegmentChars(), "100%"},
    {"a:b?#", URLFirstSegmentChars(), "a%3ab%3f%23"},
    {"a/?b", URLQueryChars(), "a/?b"},
    {"\xC3\xA9\x01\x7F", URLPathSegmentChars(), "%c3%a9%01%7f"},
    {"", URLUnreservedChars(), ""},
};

TEST(URLCodingTest, EncodesEveryByteOutsideTheClassInLowerCase) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(URLEncodeText(c.in, c.unescaped), UText<UTF8>(c.out));
    URLEncoder byByte(c.unescaped);
    EXPECT_EQ(FilterByteAtATime(byByte, c.in), c.out);
    URLEncoder tiny(c.unescaped);
    EXPECT_EQ(FilterThroughOneByteRanges(tiny, c.in), c.out);
  }
}

struct DecodeCase {
  const char* in;
  const char* decoded;   // URLDecodeText: an escape cut off at the end is dropped
  const char* complete;  // URLDecodeTextComplete: it stays as written
};
const DecodeCase kDecodeCases[] = {
    {"%41%4a%4A", "AJJ", "AJJ"}, {"a+b", "a+b", "a+b"},  {"%zz", "%zz", "%zz"},
    {"%4z!", "%4z!", "%4z!"},    {"%%41", "%A", "%A"},   {"abc%", "abc", "abc%"},
    {"abc%4", "abc", "abc%4"},   {"%2e%2e", "..", ".."}, {"", "", ""},
};

TEST(URLCodingTest, DecodesValidEscapesAndPassesTheRest) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(URLDecodeText(c.in), UText<UTF8>(c.decoded));
    EXPECT_EQ(URLDecodeTextComplete(c.in), UText<UTF8>(c.complete));
    URLDecoder byByte;
    EXPECT_EQ(FilterByteAtATime(byByte, c.in), c.complete);
    URLDecoder tiny;
    EXPECT_EQ(FilterThroughOneByteRanges(tiny, c.in), c.complete);
  }
}

TEST(URLCodingTest, DecodesNamedCharacterSetsIntoUTF8) {
  ASSERT_TRUE(InitializeICU().Succeeded());
  const IANANamedTextEncoding latin1("ISO-8859-1");
  EXPECT_EQ(URLDecodeNamedText("%E9t%E9%", latin1), UText<UTF8>("\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(URLDecodeNamedTextComplete("%E9%", latin1), UText<UTF8>("\xC3\xA9%"));
}

TEST(URLCodingTest, CanonicalPathEncodingRebuildsEachSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/a//b", "http://h/a/b"},      {"http://h/%7E%7e", "http://h/~~"},
      {"http://h/a/", "http://h/a/"},         {"http://h/a%2fb;p/c?q#f", "http://h/a%2fb/c?q#f"},
      {"http://h/a b!", "http://h/a%20b%21"}, {"http://h", "http://h"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CanonicalURLPathEncoding(URLInfo(in)), UText<UTF8>(out));
  }
}

TEST(URLCodingTest, QueryParametersEscapeSeparatorsAndWriteBlanksAsPlus) {
  URLEncodedData query;
  AppendURLParameter(query, "a b", "x+y&z");
  EXPECT_EQ(query.Text(), UText<UTF8>("a+b=x%2by%26z"));
  AppendURLParameter(query, "c", "1;2=3?%41");
  EXPECT_EQ(query.Text(), UText<UTF8>("a+b=x%2by%26z&c=1%3b2%3d3%3f%41"));
  AppendQueryPair(query, "raw", "a&b");
  EXPECT_EQ(query.Text(), UText<UTF8>("a+b=x%2by%26z&c=1%3b2%3d3%3f%41&raw=a&b"));
}

TEST(URLCodingTest, ParameterGivesItsSingleValue) {
  URLParameter none("p");
  EXPECT_EQ(none.SingleValue(), UText<UTF8>(""));
  EXPECT_THROW(none.SingleValueAsNumber(), NotANumeral);

  URLParameter number("n", "4294967295");
  EXPECT_EQ(number.SingleValueAsNumber(), 4294967295u);
  EXPECT_EQ(URLParameter("n", "-5").SingleValueAsNumber64(), -5);
  EXPECT_THROW(URLParameter("n", "4294967296").SingleValueAsNumber(), NumeralTooLarge);

  URLParameter two("p", "1");
  two.AddValue("2");
  try {
    two.SingleValue();
    ADD_FAILURE() << "no exception";
  } catch (const MoreThanOneURLValue& e) {
    EXPECT_EQ(e.Message(), UText<UTF8>("More than one value exists for parameter \"p\" when only "
                                       "one was expected."));
  }
}

}  // namespace
