/*
 * Writes the declared total into a partial file's name and reads it back, so "_ab12" with 500
 * gives "_ab12.500".
 */
#include "Relay/ReportUpload/Uploads/PartialUploadName.h"

#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/Values/IntegerText.h"

FileName PartialUploadName(UText<UTF8> digestKey, std::uint64_t total) {
  return FileName(UText<UTF8>("_" + digestKey.StdString() + "." + std::to_string(total)));
}

std::optional<std::uint64_t> DeclaredUploadTotal(UText<UTF8> name) {
  const std::string_view view = name.View();
  // The last dot counts: "_a.b.500" yields 500, while "_a.500.b" yields none because "b" is no
  // number.
  const std::size_t dot = view.rfind('.');
  if (view.empty() || view.front() != '_' || dot == std::string_view::npos) {
    return std::nullopt;
  }
  UInt64 total = 0;
  if (ParseDecimal<UInt64>(UText<UTF8>(view.substr(dot + 1)), total) != NumeralStatus::kValid) {
    return std::nullopt;
  }
  return total;
}
