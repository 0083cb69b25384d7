// Form bodies and queries as CGIParameterMgr reads them: URL-encoded, or multipart/form-data with
// the boundary of the content type. Only InvalidParameterString may stop a URL-encoded text; the
// multipart reader never fails. Whatever the bytes: every parameter has at least one value and no
// value is empty; a multipart text leaves no CR anywhere, and no part content starts or ends with
// LF or holds an empty line. The input is the content type, a NUL byte and the body.
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CGIParameterMgr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "fuzz/FuzzSupport.h"

namespace {

UText<UTF8> TextOf(std::string_view bytes) {
  return UText<UTF8>(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::string_view contentType = input.TakeUntil('\0');
  const std::string_view body = input.Rest();
  const bool multipart = contentType.find("multipart/form-data") != std::string_view::npos &&
                         contentType.find("boundary=") != std::string_view::npos;

  CGIParameterMgr parameters;
  const bool parsed = FuzzExpecting<InvalidParameterString>(
      [&] { parameters.Parse(TextOf(body), TextOf(contentType)); });
  FUZZ_CHECK(parsed || !multipart);
  for (const auto& [name, parameter] : parameters.Parameters()) {
    FUZZ_CHECK(name.Text() == parameter.Name());
    FUZZ_CHECK(!parameter.Values().empty());
    FUZZ_CHECK(parameters.Contains(name));
    for (const CopiedUString<UTF8>& value : parameter.Values()) {
      FUZZ_CHECK(!value.IsEmpty());
      if (multipart) {
        const std::string_view text = value.Text().View();
        FUZZ_CHECK(text.find('\r') == std::string_view::npos);
        FUZZ_CHECK(text.front() != '\n' && text.back() != '\n');
        FUZZ_CHECK(text.find("\n\n") == std::string_view::npos);
      }
    }
    if (multipart) {
      FUZZ_CHECK(name.Text().View().find('\r') == std::string_view::npos);
    }
    const UText<UTF8> key = name;
    const bool single = FuzzExpecting<MoreThanOneURLValue>([&] { parameters.Get(key); });
    FUZZ_CHECK(single == (parameter.Values().size() == 1));
  }
  return 0;
}
