#include "Shared/Portable/Vantreel/XML/XMLTreeNode.h"

#include "Shared/Portable/Vantreel/XML/Errors.h"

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
