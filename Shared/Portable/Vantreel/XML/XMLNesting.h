#pragma once
#include <cstdint>

// The most elements that a document read by either XML reader (XMLParser.h, XMLTreeParserPL.h) may
// have open at once. The start tag of element kMaxXMLNesting + 1 raises XMLParsingError, so that
// no tree built from outside input is too deep to walk, copy or destroy.
constexpr std::uint32_t kMaxXMLNesting = 512;
