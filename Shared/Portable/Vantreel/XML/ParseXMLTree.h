#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/XML/XMLTreeNode.h"

// Parses a complete XML document held in memory (XMLParser.h: namespaces, no document type
// declaration; validated only against a schema file when one is given) into a tree and returns its
// root element.
// Failures: XMLParsingError, "XML parsing error: {msg} Line {num}, Character {pos}", for a document
// that is not well formed (an empty one included), nests elements deeper than kMaxXMLNesting or
// holds a document type declaration;
// FormatError when the parse ends without an element. The XML platform must be initialised
// (XMLPlatform.h); a schema adds XMLParser's failures. Threads: parses on different threads share
// nothing.
XMLTreeNode ParseXMLTree(UText<UTF8> document, const FileLocation* schema = nullptr);
