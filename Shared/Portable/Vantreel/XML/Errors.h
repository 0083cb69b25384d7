#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the XML writers, the XML readers and the portable list. ParseXMLTree also raises
// FormatError (Data/Errors.h) for a document without an element.

// The line writer was given an element name that is not an XML name; the message is "Unable to
// write XML element with invalid element name '{s}'".
class InvalidXMLElementName : public ExceptionPL {
 public:
  explicit InvalidXMLElementName(UText<UTF8> name);
};
// The line writer was given an attribute name that is not an XML name; the message is "Unable to
// write XML element '{elementName}' with invalid attribute name '{attributeName}'".
class InvalidXMLAttributeName : public ExceptionPL {
 public:
  InvalidXMLAttributeName(UText<UTF8> elementName, UText<UTF8> attributeName);
};
// A ListPL was stepped past its last element; the message is "A ListPL iterator walked off the end
// of the list.".
class NoMoreItemsException : public ExceptionPL {
 public:
  NoMoreItemsException();
};
// An XML reader found a document that is not well formed, nests elements deeper than
// kMaxXMLNesting (XMLNesting.h), holds a document type declaration or fails its schema; the message
// is "XML parsing error: {msg} Line {num}, Character {pos}" (FormatXMLParseError).
class XMLParsingError : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};
// A document nests elements deeper than kMaxXMLNesting (XMLNesting.h); the message is "XML parsing
// error: elements are nested deeper than 512 Line {num}, Character {pos}".
class XMLNestingTooDeep : public XMLParsingError {
 public:
  XMLNestingTooDeep(std::uint64_t line, std::uint64_t column);
};
// "XML parsing error: {msg} Line {num}, Character {pos}".
CopiedUString<UTF8> FormatXMLParseError(UText<UTF8> message, std::uint64_t line,
                                        std::uint64_t column);
// An element of a parsed tree has no attribute of the name asked for.
class NoSuchAttribute : public NonDumpableDebuggableException {};
