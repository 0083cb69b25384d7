#pragma once
#include <map>
#include <vector>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerTypes.h"

class JSONObject;
class JSONArray;
class JSONNull;
class JSONBool;
class JSONFloat;
class JSONInteger;
class JSONString;

// Calls back with the concrete kind of a JSONValue (JSONValue::Accept).
class JSONValueVisitor {
 public:
  virtual ~JSONValueVisitor() = default;
  virtual void Object(JSONObject& value) = 0;
  virtual void Array(JSONArray& value) = 0;
  virtual void Null(JSONNull& value) = 0;
  virtual void Bool(JSONBool& value) = 0;
  virtual void Float(JSONFloat& value) = 0;
  virtual void Integer(JSONInteger& value) = 0;
  virtual void String(JSONString& value) = 0;
};

// One value of a JSON tree. Values live on the heap and are always held through
// SharingPtr<JSONValue>; a container holds shared pointers to its children, so a value lives as
// long as its last holder. Read a tree through the typed accessors (JSONAccessors.h), which test
// the kind and raise JSONTypeMismatch. Threads: a tree is built on one thread; once complete it may
// be read from several, never changed while shared.
class JSONValue {
 public:
  JSONValue() = default;
  JSONValue(const JSONValue&) = delete;
  JSONValue& operator=(const JSONValue&) = delete;
  virtual ~JSONValue() = default;

  // Calls the visitor operation of this value's kind with this value.
  virtual void Accept(JSONValueVisitor& visitor) = 0;
  virtual bool IsNull() const { return false; }
  virtual bool IsObject() const { return false; }
  // Appends an element to an array; any other kind raises CannotAddJSONValue.
  virtual void AddValue(SharingPtr<JSONValue> value);
  // Sets a member of an object; any other kind raises CannotAddJSONPair.
  virtual void AddPair(CopiedUString<UTF8> name, SharingPtr<JSONValue> value);
};

// Members unique by name, ordered by the bytes of their names (a proper prefix first): iteration
// gives name order, never the order in which members were added.
class JSONObject : public JSONValue {
 public:
  using Members = std::map<CopiedUString<UTF8>, SharingPtr<JSONValue>, TextOrder>;

  void Accept(JSONValueVisitor& visitor) override { visitor.Object(*this); }
  bool IsObject() const override { return true; }
  // A later pair with a name already present replaces that member's value.
  void AddPair(CopiedUString<UTF8> name, SharingPtr<JSONValue> value) override;

  const Members& GetMembers() const noexcept { return members_; }
  // The member of that name, or null.
  const SharingPtr<JSONValue>* Find(UText<UTF8> name) const;
  // The member of that name; NoSuchJSONValue when there is none.
  const SharingPtr<JSONValue>& Member(UText<UTF8> name) const;

 private:
  Members members_;
};

// Elements in the order they were added.
class JSONArray : public JSONValue {
 public:
  void Accept(JSONValueVisitor& visitor) override { visitor.Array(*this); }
  void AddValue(SharingPtr<JSONValue> value) override { elements_.push_back(std::move(value)); }

  const std::vector<SharingPtr<JSONValue>>& Elements() const noexcept { return elements_; }

 private:
  std::vector<SharingPtr<JSONValue>> elements_;
};

// UTF-8 text as the parser delivered it (escapes resolved; not checked to be valid UTF-8).
class JSONString : public JSONValue {
 public:
  explicit JSONString(AutoUString<UTF8> text) noexcept : text_(std::move(text)) {}
  void Accept(JSONValueVisitor& visitor) override { visitor.String(*this); }
  UText<UTF8> Text() const noexcept { return text_.Text(); }

 private:
  AutoUString<UTF8> text_;
};

class JSONInteger : public JSONValue {
 public:
  explicit JSONInteger(Int64 value) noexcept : value_(value) {}
  void Accept(JSONValueVisitor& visitor) override { visitor.Integer(*this); }
  Int64 Value() const noexcept { return value_; }

 private:
  Int64 value_;
};

class JSONFloat : public JSONValue {
 public:
  explicit JSONFloat(double value) noexcept : value_(value) {}
  void Accept(JSONValueVisitor& visitor) override { visitor.Float(*this); }
  double Value() const noexcept { return value_; }

 private:
  double value_;
};

class JSONBool : public JSONValue {
 public:
  explicit JSONBool(bool value) noexcept : value_(value) {}
  void Accept(JSONValueVisitor& visitor) override { visitor.Bool(*this); }
  bool Value() const noexcept { return value_; }

 private:
  bool value_;
};

class JSONNull : public JSONValue {
 public:
  void Accept(JSONValueVisitor& visitor) override { visitor.Null(*this); }
  bool IsNull() const override { return true; }
};

// A new value of kind V on the heap, held by a SharingPtr<JSONValue>:
// MakeJSONValue<JSONInteger>(5), MakeJSONValue<JSONObject>().
template <class V, class... Args>
SharingPtr<JSONValue> MakeJSONValue(Args&&... args) {
  return SharingPtr<JSONValue>(new V(std::forward<Args>(args)...));
}
