/*
 * Builds the message texts of the XML and list exceptions in their constructors, so the base
 * classes receive finished text. Parse errors share one format that puts the line and column after
 * the reason.
 */
#include "Shared/Portable/Vantreel/XML/Errors.h"

#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/XML/XMLNesting.h"

InvalidXMLElementName::InvalidXMLElementName(UText<UTF8> name)
    : ExceptionPL(FormatText("Unable to write XML element with invalid element name '{s}'", name)) {
}

InvalidXMLAttributeName::InvalidXMLAttributeName(UText<UTF8> elementName, UText<UTF8> attributeName)
    : ExceptionPL(
          FormatText("Unable to write XML element '{elementName}' with invalid attribute name "
                     "'{attributeName}'",
                     elementName, attributeName)) {}

NoMoreItemsException::NoMoreItemsException()
    : ExceptionPL("A ListPL iterator walked off the end of the list.") {}

CopiedUString<UTF8> FormatXMLParseError(UText<UTF8> message, std::uint64_t line,
                                        std::uint64_t column) {
  return FormatText("XML parsing error: {msg} Line {num}, Character {pos}", message,
                    FormatDecimal<UInt64>(line), FormatDecimal<UInt64>(column));
}

// Two formatting steps: the inner call puts kMaxXMLNesting into the reason, and
// FormatXMLParseError then wraps that with the position. The text thus follows the constant when
// it changes.
XMLNestingTooDeep::XMLNestingTooDeep(std::uint64_t line, std::uint64_t column)
    : XMLParsingError(FormatXMLParseError(
          FormatText("elements are nested deeper than {n}", FormatDecimal<UInt32>(kMaxXMLNesting)),
          line, column)) {}
