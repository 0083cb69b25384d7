/*
 * Turns a failed check into a critical log line followed by a RequirementFailure that carries the
 * same details.
 */
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"

#include <string>

#include "Shared/Portable/Vantreel/Exceptions/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/TextConversion.h"

void RaiseRequirementFailure(const char* sourcePath, std::uint32_t line, const char* condition) {
  const CopiedUString<UTF8> path = SystemCodePageToUTF8(UText<UTF8>(sourcePath));
  const CopiedUString<UTF8> text = SystemCodePageToUTF8(UText<UTF8>(condition));
  // This view and `base` point into `path`, which must therefore live until the message has been
  // formatted.
  const std::string_view pathView = path.Text().View();
  // For "a/b/Foo.cpp" the separator is at 3, so substr(4) gives "Foo.cpp"; a path without a
  // separator is used whole.
  const std::size_t separator = pathView.find_last_of("/\\");
  const std::string_view base =
      separator == std::string_view::npos ? pathView : pathView.substr(separator + 1);
  const std::string number = std::to_string(line);
  // Logged before the throw, so the line exists even if a caller swallows the exception.
  if (FoundationLog::IsEnabled(kCriticalChannel)) {
    FoundationLog::Write(kCriticalChannel,
                         "REQUIREMENT FAILURE: " + std::string(text.Text().View()) + " (" +
                             std::string(base) + ":" + number + ")");
  }
  throw RequirementFailure(
      FormatText("Requirement failure at {f}: {n} ({s})", UText<UTF8>(base), number, text));
}
