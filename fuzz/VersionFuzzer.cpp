// Product versions ("9.7.3.12") from mastheads, registrations and settings: a text read as a
// version is written back in a form that reads as the same version, and the comparisons agree.
#include "Shared/Portable/Vantreel/Values/Version.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::string_view first = input.TakeUntil('\0');
  const std::string_view second = input.Rest();
  const ParsedVersion parsed = ParseVersion(UText<UTF8>(first.data(), first.data() + first.size()));
  const Version version = parsed.version;
  FUZZ_CHECK(version.Count() >= 1 && version.Count() <= Version::kMaxParts);
  for (std::uint32_t i = 0; i < Version::kMaxParts; ++i) {
    FUZZ_CHECK(version.Part(i) <= Version::kMaxPartValue);
    FUZZ_CHECK(i < version.Count() || version.Part(i) == 0);
  }
  const CopiedUString<UTF8> written = version.ToString();
  const ParsedVersion again = ParseVersion(written);
  FUZZ_CHECK(again.isValid);
  FUZZ_CHECK(again.version == version && again.version.Count() == version.Count());
  FUZZ_CHECK(again.version.ToString() == written.Text());
  FUZZ_CHECK(Version(written) == version);

  const Version other(second.data(), second.data() + second.size());
  FUZZ_CHECK((version <= other) == !(version > other));
  FUZZ_CHECK((version == other) == (version <= other && other <= version));
  FUZZ_CHECK((version < other) != (version >= other));
  return 0;
}
