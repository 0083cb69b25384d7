#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/XML/SharedText.h"

// The attributes of one tag in tag order; the pointers are valid only during the call.
using XMLAttributePointers = std::vector<const SharedTextPair*>;

// The events of the portable XML parser (SimpleXMLParserPL.h). Texts are valid only during the
// call. Threads: the thread that feeds the parser.
class XMLHandler {
 public:
  virtual ~XMLHandler() = default;
  virtual void StartElement(UText<UTF8> name, const XMLAttributePointers& attributes) = 0;
  virtual void EndElement(UText<UTF8> name) = 0;
  virtual void Text(UText<UTF8> text) = 0;
  // A tag whose name begins with '?' (the prolog); ignored by default.
  virtual void ProcessingInstruction(UText<UTF8> /*name*/,
                                     const XMLAttributePointers& /*attributes*/) {}
};
