/*
 * Keeps an element's children by value and builds them either by appending or by refilling the
 * children of an earlier document. Reset puts the cursor at 0; each AddChild moves it on and
 * resets the child it finds there, so that child's own children are refilled in the same way.
 * Children cuts off what was not reached and ends the reuse, so calling it before the new children
 * are complete discards the old ones still waiting.
 */
#include "Shared/Portable/Vantreel/XML/XMLElementPL.h"

#include <iterator>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"

XMLElementPL::XMLElementPL(UText<UTF8> name, const XMLAttributePointers& attributes) {
  SetNameAndAttributes(name, attributes);
}

XMLElementPL::~XMLElementPL() {
  // The descendants move up into one list before their parent goes, so every element destroyed
  // here has no children left and no destructor recurses.
  std::vector<XMLElementPL> pending = std::move(children_);
  while (!pending.empty()) {
    std::vector<XMLElementPL> children = std::move(pending.back().children_);
    pending.pop_back();
    std::move(children.begin(), children.end(), std::back_inserter(pending));
  }
}

void XMLElementPL::SetNameAndAttributes(UText<UTF8> name, const XMLAttributePointers& attributes) {
  name_ = name;
  attributes_.clear();
  attributes_.reserve(attributes.size());
  for (const SharedTextPair* attribute : attributes) {
    attributes_.push_back(*attribute);
  }
}

const SharedTextPair* XMLElementPL::Find(UText<UTF8> name) const {
  for (const SharedTextPair& attribute : attributes_) {
    if (TextEqualsIgnoringCase(attribute.name, name)) {
      return &attribute;
    }
  }
  return nullptr;
}

UText<UTF8> XMLElementPL::GetAttribute(UText<UTF8> name) const {
  const SharedTextPair* const attribute = Find(name);
  return attribute == nullptr ? UText<UTF8>() : attribute->value.Text();
}

bool XMLElementPL::HasAttribute(UText<UTF8> name) const { return Find(name) != nullptr; }

std::vector<XMLElementPL>& XMLElementPL::Children() {
  if (reuseCursor_) {
    // With three old children and two added, the cursor stands at 2 and the third is erased; with
    // four added it equals the size and nothing is.
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(*reuseCursor_),
                    children_.end());
    reuseCursor_.reset();
  }
  return children_;
}

void XMLElementPL::Reset(UText<UTF8> name, const XMLAttributePointers& attributes) {
  SetNameAndAttributes(name, attributes);
  text_.Clear();
  reuseCursor_ = 0;
}

XMLElementPL& XMLElementPL::AddChild(UText<UTF8> name, const XMLAttributePointers& attributes) {
  if (reuseCursor_) {
    // The cursor passes appended children too, so Children never drops one of this document.
    const std::size_t index = (*reuseCursor_)++;
    if (index < children_.size()) {
      XMLElementPL& child = children_[index];
      child.Reset(name, attributes);
      return child;
    }
  }
  // Appending may move the children, so references from earlier calls on this element can become
  // invalid.
  return children_.emplace_back(name, attributes);
}
