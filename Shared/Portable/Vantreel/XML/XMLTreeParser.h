#pragma once
#include <memory>
#include <vector>

#include "Shared/Portable/Vantreel/XML/XMLReceiver.h"
#include "Shared/Portable/Vantreel/XML/XMLTreeNode.h"

// The XMLReceiver that builds the tree of a document: the first start tag makes the root, every
// later one a child of the innermost open element; text goes to the innermost open element (text
// outside every element is dropped). Threads: one at a time.
class XMLTreeParser : public XMLReceiver {
 public:
  void StartElement(UText<UTF8> name, const XMLAttributeMap& attributes) override;
  void EndElement() override;
  void Text(UText<UTF8> characters) override;

  bool HasRoot() const noexcept { return root_ != nullptr; }
  // Hands the root over; none is left behind.
  std::unique_ptr<XMLTreeNode> TakeRoot() noexcept { return std::move(root_); }

 private:
  std::unique_ptr<XMLTreeNode> root_;
  // The open elements, innermost last. Only the innermost one's children grow, so the pointers stay
  // valid.
  std::vector<XMLTreeNode*> open_;
};
