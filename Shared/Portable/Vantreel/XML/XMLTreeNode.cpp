#include "Shared/Portable/Vantreel/XML/XMLTreeNode.h"

#include <iterator>

#include "Shared/Portable/Vantreel/XML/Errors.h"

XMLTreeNode::~XMLTreeNode() {
  // The descendants move up into one list before their parent goes, so every node destroyed here
  // has no children left and no destructor recurses.
  std::vector<XMLTreeNode> pending = std::move(children_);
  while (!pending.empty()) {
    std::vector<XMLTreeNode> children = std::move(pending.back().children_);
    pending.pop_back();
    std::move(children.begin(), children.end(), std::back_inserter(pending));
  }
}

UText<UTF8> XMLTreeNode::GetAttribute(UText<UTF8> name) const {
  const auto found = attributes_.find(name);
  if (found == attributes_.end()) {
    throw NoSuchAttribute();
  }
  return found->second.Text();
}

UText<UTF8> XMLTreeNode::Text() const noexcept {
  if (text_.empty()) {
    return UText<UTF8>();
  }
  return UText<UTF8>(text_.data(), text_.data() + text_.size());
}

XMLTreeNode& XMLTreeNode::AddChild(XMLTreeNode node) {
  children_.push_back(std::move(node));
  return children_.back();
}
