#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/XML/XMLEntitySource.h"
#include "Shared/Portable/Vantreel/XML/XMLReceiver.h"

// The Xerces-C SAX2 reader set up as the relay reads XML: namespaces on, schema processing with
// full checking, document type declarations refused, and the events sent to an XMLReceiver
// (XMLReceiver.h). Without a schema nothing is validated. With a schema file, the schema is loaded
// (and cached) when the parser is made, the file closed again, and every document is validated
// against it. Schema locations that a document names itself are never loaded. With an entity
// source, external entities (schemas included by the schema) are read from it; without one Xerces
// resolves them itself. One parser serves one parse. The XML platform must be initialised
// (XMLPlatform.h) while a parser exists.
// Failures: XMLParsingError ("XML parsing error: {msg} Line {num}, Character {pos}") for a document
// that is not well formed, holds a document type declaration, fails the schema or nests elements
// deeper than kMaxXMLNesting (XMLNesting.h: XMLNestingTooDeep), and for a schema that cannot be
// read as one; the file layer's failures for a schema file that cannot be opened;
// the reader's and the receiver's own exceptions pass through the parse unchanged. Ownership: the
// receiver and the entity source are borrowed and must outlive the parser. Threads: one parse at a
// time per parser; parsers on different threads share nothing.
class XMLParser {
 public:
  // The schema location and the entity source may be null (none).
  explicit XMLParser(XMLReceiver& receiver, const FileLocation* schema = nullptr,
                     XMLEntitySource* entitySource = nullptr);
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;
  ~XMLParser();

  // Parses the document that the reader holds, from where it stands.
  void Parse(DataReader& document);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};
