#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/HeaderNameTable.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "tests/fakes/ScopedOverride.h"

namespace {

const char kLimitMessage[] = "The maximun allowed size for HTTP headers has been reached.";

// Starts without a limit and puts back the process-wide limit that a test changes.
class HeaderSizeLimitTest : public ::testing::Test {
 private:
  const ScopedOverride<std::uint32_t> unlimited_{&SetHTTPHeaderSizeLimit, 0xFFFFFFFFu};
};

// Writes the fields it gets as "name=value;".
struct FieldLog {
  DataReceiver& Header(UText<UTF8> name) {
    text += name.StdString() + "=";
    value.clear();
    return valueReceiver;
  }
  void EndHeader() { text += value + ";"; }
  std::string text;
  std::string value;
  StringReceiver valueReceiver{value};
};

std::string Values(const HTTPHeaderMap& map) {
  FieldLog log;
  WriteHeaderMap(map, log);
  return log.text;
}

TEST(HTTPHeaderMapTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  HTTPHeaderMap map;
  map.Add("Host", "a");
  map.Add("host", "b");
  map.AddPair({"HOST", "c"});
  ASSERT_EQ(map.Fields().size(), 1u);
  EXPECT_EQ(map.Fields()[0].Name(), UText<UTF8>("Host"));
  EXPECT_EQ(map.FindFirst("HOST"), UText<UTF8>("a"));
  EXPECT_EQ(Values(map), "Host=a;Host=b;Host=c;");
  EXPECT_TRUE(map.Find("Hos") == map.end());
  EXPECT_EQ(map.FindFirst("x"), UText<UTF8>(""));
}

TEST(HTTPHeaderMapTest, LeavesInCaseInsensitiveNameOrder) {
  HTTPHeaderMap map;
  for (const char* name : {"b", "AB", "a", "abc", "Ab"}) {
    map.Add(name, name);
  }
  EXPECT_EQ(Values(map), "a=a;AB=AB;AB=Ab;abc=abc;b=b;");

  HTTPHeaderMap other;
  other.Add("b", "1");
  other.Add("b", "2");
  other.Add("c", "3");
  map.AddAll(other);  // replaces the values held under "b"
  EXPECT_EQ(Values(map), "a=a;AB=AB;AB=Ab;abc=abc;b=1;b=2;c=3;");
}

// Names arriving in descending, then ascending order, re-added under other spellings, some the
// prefix of others, checked against a plain model: lower-cased name to first spelling and values.
TEST(HTTPHeaderMapTest, ManyOutOfOrderNamesKeepOrderSpellingAndValues) {
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> model;
  HTTPHeaderMap map;
  const auto add = [&](std::string name, const std::string& value) {
    map.Add(name, value);
    std::string key = name;
    for (char& c : key) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto& entry = model.try_emplace(key, name, std::vector<std::string>()).first->second;
    entry.second.push_back(value);
  };
  for (int i = 600; i > 0; --i) {
    add("X-h" + std::to_string(i), std::to_string(i));  // "x-h6" is a prefix of "x-h60"
  }
  for (int i = 1; i <= 600; i += 7) {
    add("x-H" + std::to_string(i), "again");
    add("A" + std::to_string(i), "new");
  }

  std::string expected;
  for (const auto& [key, entry] : model) {
    for (const std::string& value : entry.second) {
      expected += entry.first + "=" + value + ";";
    }
  }
  EXPECT_EQ(Values(map), expected);
  ASSERT_EQ(map.Fields().size(), model.size());
  auto field = map.Fields().begin();
  for (const auto& [key, entry] : model) {
    EXPECT_EQ(field->Name(), UText<UTF8>(entry.first));
    EXPECT_EQ(field->Values().size(), entry.second.size());
    EXPECT_EQ(map.FindFirst(key), UText<UTF8>(entry.second.front()));
    ++field;
  }
}

// One search tells whether any name has the prefix, in any case, wherever such names sort.
TEST(HTTPHeaderMapTest, HasNameStartingWithFindsAPrefixInAnyCase) {
  const struct {
    std::vector<const char*> names;
    bool found;
  } cases[] = {
      {{}, false},
      {{"Host", "X-Other"}, false},
      {{"Host", "X-VYD-Dynamic-Enabled", "Zeta"}, true},
      {{"x-vyd-"}, true},
      {{"X-VYD"}, false},
      {{"x-vyc-z", "x-vye"}, false},
      {{"x-vyd-a", "x-vyd-b"}, true},
  };
  for (const auto& c : cases) {
    HTTPHeaderMap map;
    std::string names;
    for (const char* name : c.names) {
      map.Add(name, "1");
      names += std::string(name) + " ";
    }
    SCOPED_TRACE(names);
    EXPECT_EQ(map.HasNameStartingWith("x-vyd-"), c.found);
  }
}

TEST(HTTPHeaderMapTest, ContentLengthIsADecimalNumberOrZero) {
  HTTPHeaderMap map;
  EXPECT_EQ(map.ContentLength(), 0u);
  map.Add("content-length", "18446744073709551615");
  EXPECT_EQ(map.ContentLength(), 18446744073709551615u);
  for (const char* bad : {"12 ", "", "-1", "0x10"}) {
    SCOPED_TRACE(bad);
    HTTPHeaderMap malformed;
    malformed.Add("Content-Length", bad);
    EXPECT_THROW(malformed.ContentLength(), NotANumeral);
  }
}

TEST(HTTPHeaderMapTest, ReadsAHeaderBlockWithLowerCasedNames) {
  const HTTPHeaderMap map = HTTPHeaderMap::ReadFromMessage(
      "Content-Type: text/plain\r\nX-A: 1\r\n\t  more\r\n\r\nx-a: 2\r\nno colon\r\n");
  EXPECT_EQ(Values(map), "content-type=text/plain;x-a=1 more;x-a=2;");
}

// The smallest limit at which adding the field succeeds: it fails one byte below.
void ExpectEstimate(const HTTPHeaderMap& map, const char* name, const std::string& value,
                    std::uint32_t estimate) {
  HTTPHeaderMap below = map;
  SetHTTPHeaderSizeLimit(estimate - 1);
  try {
    below.Add(name, value);
    ADD_FAILURE() << "accepted below " << estimate;
  } catch (const ExceptionPL& e) {
    EXPECT_EQ(e.Message(), UText<UTF8>(kLimitMessage));
  }
  EXPECT_EQ(Values(below), Values(map)) << "a refused field changed the map";
  HTTPHeaderMap at = map;
  SetHTTPHeaderSizeLimit(estimate);
  EXPECT_NO_THROW(at.Add(name, value)) << "refused at " << estimate;
  SetHTTPHeaderSizeLimit(0xFFFFFFFFu);
}

TEST_F(HeaderSizeLimitTest, AddRefusesAFieldWhoseEstimateIsOverTheLimit) {
  const std::string big(975, 'v');
  HTTPHeaderMap map;
  ExpectEstimate(map, "a", big, 15 + 975);
  ExpectEstimate(map, "abcdefghijklmnop", std::string(31, 'v'), 31 + 31);
  map.Add("a", big);
  ExpectEstimate(map, "a", "x", 1 + 80 + 975 + 92 + 15 + 15);
  map.Add("a", "x");  // the list grows to 2 slots
  ExpectEstimate(map, "b", "", 1 + 2 * 80 + 976 + 92 + 15 + 15);
  map.Add("a", "y");  // 3 slots
  map.Add("a", "");   // 4 slots
  ExpectEstimate(map, "b", "", 1 + 4 * 80 + 977 + 92 + 15 + 15);
  map.Add("a", "");  // full: grows to 4 + 4 / 2 = 6 slots
  ExpectEstimate(map, "b", "", 1 + 6 * 80 + 977 + 92 + 15 + 15);

  HTTPHeaderMap copied;  // AddAll reserves exactly the values it copies
  HTTPHeaderMap three;
  three.Add("a", "");
  three.Add("a", "");
  three.Add("a", "");
  copied.AddAll(three);
  ExpectEstimate(copied, "b", "", 1 + 3 * 80 + 92 + 15 + 15);
  map.AddAll(three);  // ... unless the list already had more
  ExpectEstimate(map, "b", "", 1 + 6 * 80 + 92 + 15 + 15);
}

TEST_F(HeaderSizeLimitTest, CheckHeaderSizeGrowsOneReservePerText) {
  SetHTTPHeaderSizeLimit(100);
  std::uint64_t reserve = CheckHeaderSize(std::string(10, 'x'));
  EXPECT_EQ(reserve, 15u);
  const std::pair<std::size_t, std::uint64_t> steps[] = {
      {15, 15}, {20, 31}, {32, 47}, {40, 47}, {48, 70}};
  for (const auto& [length, expected] : steps) {
    reserve = CheckHeaderSize(std::string(length, 'x'), reserve);
    EXPECT_EQ(reserve, expected) << length;
  }
  EXPECT_THROW(CheckHeaderSize(std::string(71, 'x'), reserve), ExceptionPL);  // 105 > 100
  EXPECT_THROW(CheckHeaderSize(std::string(101, 'x')), ExceptionPL);
}

TEST_F(HeaderSizeLimitTest, ParsingAHeaderBlockObeysTheLimit) {
  SetHTTPHeaderSizeLimit(100);
  EXPECT_THROW(HTTPHeaderMap::ReadFromMessage("a: 1\r\nb: " + std::string(80, 'x') + "\r\n"),
               ExceptionPL);
}

TEST(HeaderNameTableTest, FindsExactNamesOnly) {
  static const HeaderNameEntry<int> kTable[] = {
      {"content-type", 1}, {"date", 2}, {"x-a", 3}, {"x-ab", 4}, {nullptr, -1}};
  const std::pair<const char*, int> cases[] = {{"content-type", 1}, {"date", 2}, {"x-a", 3},
                                               {"x-ab", 4},         {"dat", 0},  {"datex", 0},
                                               {"Date", 0},         {"", 0},     {"zzz", 0}};
  for (const auto& [name, handler] : cases) {
    SCOPED_TRACE(name);
    const int* found = HeaderNameTable::Find<int>(kTable, name);
    EXPECT_EQ(found == nullptr ? 0 : *found, handler);
  }
}

}  // namespace
