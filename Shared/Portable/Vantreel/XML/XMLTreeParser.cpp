/*
 * Turns parse events into a tree by keeping a stack of pointers to the open nodes, whose last
 * entry takes each new child and each piece of text.
 */
#include "Shared/Portable/Vantreel/XML/XMLTreeParser.h"

void XMLTreeParser::StartElement(UText<UTF8> name, const XMLAttributeMap& attributes) {
  if (open_.empty()) {
    root_ = std::make_unique<XMLTreeNode>(name, attributes);
    open_.push_back(root_.get());
  } else {
    open_.push_back(&open_.back()->AddChild(XMLTreeNode(name, attributes)));
  }
}

void XMLTreeParser::EndElement() {
  if (!open_.empty()) {
    open_.pop_back();
  }
}

void XMLTreeParser::Text(UText<UTF8> characters) {
  if (!open_.empty()) {
    open_.back()->AppendText(characters);
  }
}
