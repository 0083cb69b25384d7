#pragma once
#include <cstddef>
#include <optional>
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/XML/SharedText.h"
#include "Shared/Portable/Vantreel/XML/XMLHandler.h"

// One element of the tree that XMLTreeParserPL builds: its name, its attributes in tag order
// (callers may take them by position), every text reported inside it (entity replacements
// included) and its child elements in document order. Copies copy the children.
//
// An element can be reused for a second document: Reset gives it a new name and attributes, empties
// its text and puts a cursor on its first child; AddChild then reuses the children from the cursor
// on before it appends new ones, and Children drops those the new document did not reach. A tree
// is destroyed without recursion, however deep. Threads: one at a time.
class XMLElementPL {
 public:
  XMLElementPL(UText<UTF8> name, const XMLAttributePointers& attributes);
  XMLElementPL(const XMLElementPL&) = default;
  XMLElementPL(XMLElementPL&&) noexcept = default;
  XMLElementPL& operator=(const XMLElementPL&) = default;
  XMLElementPL& operator=(XMLElementPL&&) noexcept = default;
  ~XMLElementPL();

  UText<UTF8> Name() const noexcept { return name_.Text(); }
  const std::vector<SharedTextPair>& Attributes() const noexcept { return attributes_; }
  // The value of the first attribute whose name equals this one ignoring ASCII case; the null range
  // when there is none.
  UText<UTF8> GetAttribute(UText<UTF8> name) const;
  bool HasAttribute(UText<UTF8> name) const;
  UText<UTF8> Text() const noexcept { return text_.Text(); }
  // The children (after a reuse, those beyond the cursor are dropped first).
  std::vector<XMLElementPL>& Children();

  // Building operations of the tree parser.
  void Reset(UText<UTF8> name, const XMLAttributePointers& attributes);
  XMLElementPL& AddChild(UText<UTF8> name, const XMLAttributePointers& attributes);
  void AppendText(UText<UTF8> text) { text_.AppendText(text); }

 private:
  void SetNameAndAttributes(UText<UTF8> name, const XMLAttributePointers& attributes);
  const SharedTextPair* Find(UText<UTF8> name) const;

  CopiedUString<UTF8> name_;
  std::vector<SharedTextPair> attributes_;
  AutoUString<UTF8> text_;
  // Only the innermost open element gets children, so a child stays where it is while it is open.
  std::vector<XMLElementPL> children_;
  // Set by Reset: the index of the next child that AddChild reuses or, past the old children,
  // appends; Children drops the children from there on.
  std::optional<std::size_t> reuseCursor_;
};
