/*
 * Builds the element tree from start, end and text events with a stack of open elements, and
 * limits how deep that stack may grow.
 */
#include "Shared/Portable/Vantreel/XML/XMLTreeParserPL.h"

#include "Shared/Portable/Vantreel/XML/Errors.h"
#include "Shared/Portable/Vantreel/XML/XMLNesting.h"

void XMLTreeParserPL::StartElement(UText<UTF8> name, const XMLAttributePointers& attributes) {
  // Checked before anything is added: with 512 elements open, the next start tag throws and the
  // tree stays as it was.
  if (open_.size() == kMaxXMLNesting) {
    throw XMLNestingTooDeep(LineNumber(), ColumnNumber());
  }
  if (!open_.empty()) {
    open_.push_back(&open_.back()->AddChild(name, attributes));
  } else if (root_ != nullptr) {
    root_->Reset(name, attributes);
    open_.push_back(root_.get());
  } else {
    root_ = std::make_unique<XMLElementPL>(name, attributes);
    open_.push_back(root_.get());
  }
}

void XMLTreeParserPL::EndElement(UText<UTF8>) {
  if (!open_.empty()) {
    open_.pop_back();
  }
}

void XMLTreeParserPL::Text(UText<UTF8> text) {
  if (!open_.empty()) {
    open_.back()->AppendText(text);
  }
}
