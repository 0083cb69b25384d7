#pragma once
#include <memory>
#include <vector>

#include "Shared/Portable/Vantreel/XML/SimpleXMLParserPL.h"
#include "Shared/Portable/Vantreel/XML/XMLElementPL.h"

// The portable parser that builds a tree of XMLElementPL: the first start tag makes the root (a
// root from an earlier document is reused), every later one a child of the innermost open element;
// an end tag closes the innermost open element whatever its name; text goes to the innermost open
// element (text outside every element is dropped); processing instructions are ignored. It records
// no errors: a caller feeds the whole document and then checks IsComplete (no element left open and
// a root made), raising its own malformed-file failure otherwise. The one failure it raises is
// XMLNestingTooDeep (an XMLParsingError), from Parse, at the start tag that would open more than
// kMaxXMLNesting elements (XMLNesting.h): the document is refused and the parser is spent.
// Threads: one at a time.
class XMLTreeParserPL : public SimpleXMLParserPL {
 public:
  XMLTreeParserPL() = default;

  // The root, or null when no start tag was seen.
  XMLElementPL* Root() const noexcept { return root_.get(); }
  std::size_t OpenElementCount() const noexcept { return open_.size(); }
  bool IsComplete() const noexcept { return root_ != nullptr && open_.empty(); }

  void StartElement(UText<UTF8> name, const XMLAttributePointers& attributes) override;
  void EndElement(UText<UTF8> name) override;
  void Text(UText<UTF8> text) override;

 private:
  std::unique_ptr<XMLElementPL> root_;
  // The open elements, innermost last (an open element never moves).
  std::vector<XMLElementPL*> open_;
};
