// Many-version text (site and mailbox versions in request headers, gather state, JSON messages):
// ParseManyVersion and the ManyVersionMaker. Whatever the bytes: the maker in blocks of any size,
// and again over a table that held another value, gives what ParseManyVersion gives, which is what
// a parser written from the rules gives; the text form parses back to the same value and is written
// the same again; the binary form reads back to it; and the comparisons with a second value agree
// with each other. The input is a byte (block size), the text up to NUL and the second text.
#include <algorithm>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"
#include "Shared/Portable/Vantreel/Values/ManyVersionMaker.h"
#include "fuzz/FuzzStreams.h"

namespace {

// The rules: numerals parted by "," or blanks, each modulo 2^32 (all ones past 64 bits), the first
// 128 kept, the text ending at any other byte.
ManyVersion ParseByTheRules(std::string_view text) {
  std::vector<std::uint32_t> components;
  for (std::size_t at = 0; at < text.size();) {
    const char byte = text[at];
    if (byte == ',' || byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n') {
      ++at;
      continue;
    }
    if (byte < '0' || byte > '9') {
      break;
    }
    std::uint64_t value = 0;
    bool oversized = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
      oversized = oversized || value > (UINT64_MAX - digit) / 10;
      value = value * 10 + digit;
    }
    components.push_back(oversized ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value));
  }
  return ManyVersion(std::span<const std::uint32_t>(components));
}

ManyVersion ParseInBlocks(ManyVersionMaker& maker, ManyVersion& table, std::string_view text,
                          std::size_t block) {
  WriteInBlocks(maker.SetOutput(table), text, block);
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t block = input.TakeByte() % 16 + 1;
  const std::string_view text = input.TakeUntil('\0');
  const std::string_view otherText = input.Rest();

  const ManyVersion version = ParseManyVersion(FuzzText(text));
  FUZZ_CHECK(version == ParseByTheRules(text));
  ManyVersionMaker maker;
  ManyVersion table;
  std::fill(table.begin(), table.end(), 7u);
  FUZZ_CHECK(ParseInBlocks(maker, table, text, block) == version);
  FUZZ_CHECK(ParseInBlocks(maker, table, text, 1) == version);

  const auto written = FormatManyVersion(version);
  const std::string_view form = written.Text().View();
  FUZZ_CHECK(form.size() <= kManyVersionTextBytes);
  FUZZ_CHECK(form.find_first_not_of("0123456789,") == std::string_view::npos);
  FUZZ_CHECK(form.empty() == version.IsZero());
  FUZZ_CHECK(!form.starts_with(',') && !form.ends_with(',') && form.find(",,") == form.npos);
  const ManyVersion again = ParseManyVersion(written.Text());
  FUZZ_CHECK(again == version);
  FUZZ_CHECK(FormatManyVersion(again).Text() == written.Text());
  FUZZ_CHECK(ManyVersionCRC(again) == ManyVersionCRC(version));
  FUZZ_CHECK(!version.IsZero() || ManyVersionCRC(version) == 0);

  std::string binary;
  StringReceiver out(binary);
  const std::size_t count = TrimManyVersion(version).size();
  FUZZ_CHECK(WriteManyVersion(out, version) == 1 + 4 * count && binary.size() == 1 + 4 * count);
  ConstDataReader reader(FuzzText(binary));
  ManyVersion read;
  std::fill(read.begin(), read.end(), 9u);
  ReadManyVersion(reader, read);
  FUZZ_CHECK(read == version && reader.AtEnd());

  // The comparisons of two values.
  const ManyVersion other = ParseManyVersion(FuzzText(otherText));
  const bool lessOrEqual = ManyVersionLessOrEqual(version, other);
  const bool greaterOrEqual = ManyVersionLessOrEqual(other, version);
  const bool equal = version == other;
  FUZZ_CHECK(lessOrEqual || greaterOrEqual);
  FUZZ_CHECK((lessOrEqual && greaterOrEqual) == equal);
  FUZZ_CHECK(ManyVersionLess()(version, other) == !greaterOrEqual);
  FUZZ_CHECK(!ManyVersionLess()(version, version));
  FUZZ_CHECK(ManyVersionEquals(TrimManyVersion(version), other) == equal);
  FUZZ_CHECK(ManyVersionEquals(version, ManyVersionRange()) == version.IsZero());
  const bool covers = ManyVersionCovers(version, other);
  FUZZ_CHECK(ManyVersionIsNewer(version, other) == (covers && !equal));
  FUZZ_CHECK(!covers || greaterOrEqual);
  const ManyVersion larger = ManyVersionMax(version, other);
  FUZZ_CHECK(larger == ManyVersionMax(TrimManyVersion(other), TrimManyVersion(version)));
  FUZZ_CHECK(ManyVersionCovers(larger, version) && ManyVersionCovers(larger, other));
  FUZZ_CHECK(covers == (larger == version));
  return 0;
}
