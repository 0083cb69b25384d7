/*
 * Lower-cases UTF-8 through a case map opened for each call and closed on every way out,
 * exceptions included.
 */
#include "Shared/Portable/Vantreel/Text/CaseMapping.h"

#include <unicode/ucasemap.h>

#include <memory>
#include <utility>

#include "Shared/Portable/Vantreel/Text/ICUCalls.h"

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* caseMap) const noexcept { ucasemap_close(caseMap); }
};

}  // namespace

AutoUString<UTF8> LowerCaseUTF8(UText<UTF8> text) {
  if (text.IsEmpty()) {
    return AutoUString<UTF8>();
  }
  // ICU functions return at once when the status passed in already holds a failure, so it has to
  // start as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UCaseMap, CaseMapCloser> caseMap(ucasemap_open("", 0, &status));
  ThrowIfICUFailed("ucasemap_open", status);
  AutoUString<UTF8> lowered;
  const ICUResult result = ConvertIntoBuffer<UErrorCode>(
      "ucasemap_utf8ToLower", text.Length(), text.Length(), lowered,
      [&](char* target, std::int32_t capacity, std::int32_t length, UErrorCode* error) {
        return ucasemap_utf8ToLower(caseMap.get(), target, capacity, text.begin(), length, error);
      });
  // Throwing here still closes the case map, because unwinding destroys the unique_ptr that owns
  // it.
  if (!result.Succeeded()) {
    throw result;
  }
  return lowered;
}

CopiedUString<UTF8> TextToLowerCase(UText<UTF8> text) {
  return CopiedUString<UTF8>(LowerCaseUTF8(text));
}
