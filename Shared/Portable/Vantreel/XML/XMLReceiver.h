#pragma once
#include <map>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/XML/SharedText.h"

// Attribute name to value, ordered by the bytes of the names (a proper prefix first).
using XMLAttributeMap = std::map<SharedText, SharedText, TextOrder>;

// The events of an XML document as the reader (XMLParser.h) delivers them: start and end of each
// element, and its character data, UTF-8. Names are local names (no namespace prefix); namespace
// declarations are not attributes. An element's character data may come in any number of Text
// calls. The base versions do nothing. Threads: the thread that runs the parse.
class XMLReceiver {
 public:
  virtual ~XMLReceiver() = default;
  virtual void StartElement(UText<UTF8> /*name*/, const XMLAttributeMap& /*attributes*/) {}
  virtual void EndElement() {}
  virtual void Text(UText<UTF8> /*characters*/) {}
};
