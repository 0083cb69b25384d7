#pragma once
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Where the XML reader gets the external entities a document or a schema refers to (XMLParser.h).
// Threads: the thread that runs the parse.
class XMLEntitySource {
 public:
  virtual ~XMLEntitySource() = default;
  // The reader of the entity with these identifiers (either may be empty). The reader stays owned
  // by the entity source and must outlive the parse.
  virtual DataReader& Resolve(UText<UTF8> publicId, UText<UTF8> systemId) = 0;
};
