// The binary many-version form of mailbox messages and records, read by ReadManyVersion. Whatever
// the bytes: a read takes exactly the count byte and its components, or fails with one of its two
// documented failures; the value read writes back as the bytes read without their trailing zero
// components, which read back to the same value; reading the rest goes on where the first ended.
#include <algorithm>
#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"
#include "fuzz/FuzzStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ConstDataReader reader(FuzzText(bytes));
  std::size_t at = 0;
  // Value after value, as a record holds them.
  while (at < bytes.size()) {
    ManyVersion version;
    std::fill(version.begin(), version.end(), 5u);
    if (!FuzzExpecting<RequiredValueWouldOverflow, NoMoreData>(
            [&] { ReadManyVersion(reader, version); })) {
      const std::size_t count = static_cast<std::uint8_t>(bytes[at]);
      FUZZ_CHECK(count > ManyVersion::kComponents || at + 1 + 4 * count > bytes.size());
      return 0;
    }
    const std::size_t count = static_cast<std::uint8_t>(bytes[at]);
    const std::string_view read = bytes.substr(at, 1 + 4 * count);
    FUZZ_CHECK(count <= ManyVersion::kComponents && read.size() == 1 + 4 * count);
    FUZZ_CHECK(reader.Remaining().begin() == bytes.data() + at + read.size());
    for (std::size_t i = count; i < ManyVersion::kComponents; ++i) {
      FUZZ_CHECK(version[i] == 0);
    }
    at += read.size();

    std::string written;
    StringReceiver out(written);
    const std::size_t trimmed = TrimManyVersion(version).size();
    FUZZ_CHECK(WriteManyVersion(out, version) == written.size());
    FUZZ_CHECK(written.size() == 1 + 4 * trimmed && trimmed <= count);
    FUZZ_CHECK(static_cast<std::uint8_t>(written[0]) == trimmed);
    FUZZ_CHECK(written.substr(1) == read.substr(1, 4 * trimmed));
    FUZZ_CHECK(read.substr(1 + 4 * trimmed).find_first_not_of('\0') == std::string_view::npos);
    ConstDataReader again(FuzzText(written));
    ManyVersion reread;
    ReadManyVersion(again, reread);
    FUZZ_CHECK(reread == version && again.AtEnd());
  }
  return 0;
}
