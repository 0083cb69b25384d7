/*
 * Holds the tree operations that depend on a value's kind. The base class refuses to add children,
 * and containers override the one addition that suits them; JSONObject also looks members up by
 * name.
 */
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"

#include "Shared/Portable/Vantreel/JSON/Errors.h"

void JSONValue::AddValue(SharingPtr<JSONValue>) { throw CannotAddJSONValue(); }

void JSONValue::AddPair(CopiedUString<UTF8>, SharingPtr<JSONValue>) { throw CannotAddJSONPair(); }

void JSONObject::AddPair(CopiedUString<UTF8> name, SharingPtr<JSONValue> value) {
  const auto found = members_.find(name.Text());
  if (found != members_.end()) {
    // emplace keeps an existing entry, so a repeated name needs this assignment for the last value
    // to win.
    found->second = std::move(value);
  } else {
    members_.emplace(std::move(name), std::move(value));
  }
}

const SharingPtr<JSONValue>* JSONObject::Find(UText<UTF8> name) const {
  const auto found = members_.find(name);
  // Points into the map, so a later AddPair of the same name changes what the caller sees through
  // it.
  return found == members_.end() ? nullptr : &found->second;
}

const SharingPtr<JSONValue>& JSONObject::Member(UText<UTF8> name) const {
  const SharingPtr<JSONValue>* const member = Find(name);
  if (member == nullptr) {
    throw NoSuchJSONValue();
  }
  return *member;
}
