#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/XML/SharedText.h"
#include "Shared/Portable/Vantreel/XML/XMLReceiver.h"

// One element of a parsed XML document (ParseXMLTree.h): its local name, its attributes (local
// names, exact byte comparison), the character data that stands directly inside it in document
// order (whitespace between child elements included), and its child elements in document order.
// Copies copy the map, the text and the children; names and values are shared (SharedText). A tree
// is destroyed without recursion, however deep. Threads: a plain value once built.
class XMLTreeNode {
 public:
  XMLTreeNode(UText<UTF8> name, const XMLAttributeMap& attributes)
      : name_(name), attributes_(attributes) {}
  XMLTreeNode(const XMLTreeNode&) = default;
  XMLTreeNode(XMLTreeNode&&) noexcept = default;
  XMLTreeNode& operator=(const XMLTreeNode&) = default;
  XMLTreeNode& operator=(XMLTreeNode&&) noexcept = default;
  ~XMLTreeNode();

  UText<UTF8> Name() const noexcept { return name_.Text(); }
  const XMLAttributeMap& Attributes() const noexcept { return attributes_; }
  // The value of the attribute of exactly that name (case counts); NoSuchAttribute when none.
  UText<UTF8> GetAttribute(UText<UTF8> name) const;
  bool HasAttribute(UText<UTF8> name) const { return attributes_.find(name) != attributes_.end(); }
  // The character data; the null range when there is none.
  UText<UTF8> Text() const noexcept;
  const std::vector<XMLTreeNode>& Children() const noexcept { return children_; }

  // Building: stores a copy of the node as the last child and returns the stored child, which stays
  // where it is until another child is added.
  XMLTreeNode& AddChild(XMLTreeNode node);
  void AppendText(UText<UTF8> text) { text_.insert(text_.end(), text.begin(), text.end()); }

 private:
  SharedText name_;
  XMLAttributeMap attributes_;
  std::vector<char> text_;
  std::vector<XMLTreeNode> children_;
};
