// The "{name}" formatter over texts it did not write: a binding text, a rendering text (as an
// override gives it) and values. It renders or raises one of its five documented failures; a text
// without "{" renders as itself. The input is the binding text, the rendering text and up to 64
// values, separated by NUL bytes.
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "fuzz/FuzzSupport.h"

#define FORMAT_FAILURES                                                      \
  BadFormatStringError, ImproperFormatVariableName, UndefinedFormatVariable, \
      TooManyFormatArguments, TooFewFormatArguments

namespace {

UText<UTF8> TextOf(std::string_view bytes) {
  return UText<UTF8>(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const UText<UTF8> binding = TextOf(input.TakeUntil('\0'));
  const UText<UTF8> rendering = TextOf(input.TakeUntil('\0'));
  std::vector<UText<UTF8>> values;
  while (!input.Rest().empty() && values.size() < kMaxFormatArguments) {
    values.push_back(TextOf(input.TakeUntil('\0')));
  }

  FuzzExpecting<FORMAT_FAILURES>([&] { FormatValues(binding, rendering, values); });
  FuzzExpecting<FORMAT_FAILURES>([&] {
    const CopiedUString<UTF8> text = FormatValues(binding, binding, values);
    if (binding.View().find('{') == std::string_view::npos) {
      FUZZ_CHECK(text == binding);
    }
  });
  FuzzExpecting<FORMAT_FAILURES>([&] {
    const CopiedUString<UTF8> text = FormatValues(rendering, rendering, {});
    FUZZ_CHECK(rendering.View().find('{') != std::string_view::npos || text == rendering);
  });
  return 0;
}
