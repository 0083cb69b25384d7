#pragma once
#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Pair.h"
#include "Shared/Portable/Vantreel/Data/WriteHeaderField.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The order of header names: bytes compared after ASCII lower-casing, a proper prefix first
// (CompareTextIgnoringCase), so "a" < "AB" < "b".
bool HTTPHeaderNameLess(UText<UTF8> a, UText<UTF8> b) noexcept;

// One name of a header map with its values in the order they were added. The name keeps the
// letters under which it was first added.
class HTTPHeaderField {
 public:
  UText<UTF8> Name() const noexcept { return name_; }
  const std::vector<CopiedUString<UTF8>>& Values() const noexcept { return values_; }

 private:
  friend class HTTPHeaderMap;
  explicit HTTPHeaderField(UText<UTF8> name) : name_(name) {}

  // The entry's key in the map's ordered set: never changed once the entry is held.
  CopiedUString<UTF8> name_;
  // Not part of the key, so the map changes them in place although the set hands out its entries
  // as const.
  mutable std::vector<CopiedUString<UTF8>> values_;
  // The value slots the size estimate counts for this list (see HTTPHeaderMap::CheckSize).
  mutable std::uint64_t reservedSlots_ = 0;
};

// The header fields of one request or response: names ignoring ASCII case, several values per name
// in the order they were added, names in HTTPHeaderNameLess order (headers written from a map leave
// in that order). Every Add checks an estimate of the set's memory against the process-wide header
// size limit (HTTPHeaderSizeLimit.h). Ownership: owns copies of names and values. Threads: a plain
// value used on one thread.
class HTTPHeaderMap {
  // Orders entries, and entries against names, by HTTPHeaderNameLess.
  struct FieldLess {
    using is_transparent = void;
    bool operator()(const HTTPHeaderField& a, const HTTPHeaderField& b) const noexcept {
      return HTTPHeaderNameLess(a.Name(), b.Name());
    }
    bool operator()(const HTTPHeaderField& a, UText<UTF8> b) const noexcept {
      return HTTPHeaderNameLess(a.Name(), b);
    }
    bool operator()(UText<UTF8> a, const HTTPHeaderField& b) const noexcept {
      return HTTPHeaderNameLess(a, b.Name());
    }
  };
  // A node-based set: a new name costs one search and one node, whatever the order names come
  // in, and entries never move while held.
  using FieldSet = std::set<HTTPHeaderField, FieldLess>;

 public:
  // Visits every (name, value) pair: names in map order, each name's values in the order added.
  class ValueIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Pair<UText<UTF8>, UText<UTF8>>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    ValueIterator() = default;
    UText<UTF8> Name() const noexcept { return field_->Name(); }
    UText<UTF8> Value() const noexcept { return field_->Values()[value_].Text(); }
    value_type operator*() const noexcept { return {Name(), Value()}; }
    ValueIterator& operator++() noexcept;
    ValueIterator operator++(int) noexcept {
      ValueIterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const ValueIterator& a, const ValueIterator& b) noexcept {
      return a.field_ == b.field_ && a.value_ == b.value_;
    }

   private:
    friend class HTTPHeaderMap;
    ValueIterator(FieldSet::const_iterator field, FieldSet::const_iterator end, std::size_t value)
        : field_(field), end_(end), value_(value) {}
    // Moves past names without values.
    void SkipEmptyFields() noexcept;

    FieldSet::const_iterator field_{};
    FieldSet::const_iterator end_{};
    std::size_t value_ = 0;
  };

  // The entries of a map in name order, names without values included; valid while the map lives
  // at the same place (adding keeps it and its entries valid).
  class FieldView {
   public:
    using const_iterator = FieldSet::const_iterator;
    const_iterator begin() const noexcept { return fields_->begin(); }
    const_iterator end() const noexcept { return fields_->end(); }
    std::size_t size() const noexcept { return fields_->size(); }
    bool empty() const noexcept { return fields_->empty(); }
    // The entry at `index` (below size()), reached by stepping from the first one, so its cost
    // grows with `index`: walk with begin() and end() to visit them all.
    const HTTPHeaderField& operator[](std::size_t index) const noexcept {
      return *std::next(fields_->begin(), static_cast<std::ptrdiff_t>(index));
    }

   private:
    friend class HTTPHeaderMap;
    explicit FieldView(const FieldSet& fields) : fields_(&fields) {}
    const FieldSet* fields_;
  };

  // The map of a block of header lines ("Name: value" lines, continuation lines folded into one
  // space); names arrive lower-cased. Raises the header size limit's ExceptionPL.
  static HTTPHeaderMap ReadFromMessage(UText<UTF8> text);

  // CheckSize, then the value appended under the name (a new entry when no name equal ignoring
  // case exists).
  void Add(UText<UTF8> name, UText<UTF8> value);
  void AddPair(const Pair<UText<UTF8>, UText<UTF8>>& field) { Add(field.first, field.second); }
  // For every name of the other map, this map's values under that name become a copy of the
  // other's (values held before are replaced). No size check.
  void AddAll(const HTTPHeaderMap& other);
  // Raises the header size limit's ExceptionPL, changing nothing, when the estimate of the map
  // after adding the field is greater than the limit. The estimate: per entry the name's length,
  // 80 per value slot (1 for the first value, then grown to size + size / 2 and at least one more
  // when full; after AddAll exactly the values copied unless the list had more) and the values'
  // lengths, plus 92; then (length | 15) for the new name and for the new value.
  void CheckSize(UText<UTF8> name, UText<UTF8> value) const;

  // The first value of the name, or end().
  ValueIterator Find(UText<UTF8> name) const noexcept;
  // The first value of the name, or the empty text.
  UText<UTF8> FindFirst(UText<UTF8> name) const noexcept;
  // Whether a name begins with the prefix (ignoring ASCII case): one search, so that a reader of a
  // family of optional fields ("x-vyd-...") looks them up only when one came.
  bool HasNameStartingWith(UText<UTF8> prefix) const noexcept;
  // The first "Content-Length" value as a decimal number; 0 when absent. NotANumeral (a blank after
  // the digits included) or NumeralTooLarge when malformed.
  std::uint64_t ContentLength() const;

  ValueIterator begin() const noexcept;
  ValueIterator end() const noexcept;
  FieldView Fields() const noexcept { return FieldView(fields_); }
  // CheckSize's estimate of what the fields held take.
  std::uint64_t EstimatedBytes() const noexcept { return estimate_; }
  // What the fields take on the heap, block by block (HeapBlockBytes, Platform/HeapThresholds.h):
  // each name's node of the set, the names and values too long for a string's inline buffer, and
  // each name's list of values as large as it grew; a map moved from takes it along.
  std::uint64_t HeapBytes() const noexcept { return heapBytes_; }
  bool IsEmpty() const noexcept { return fields_.empty(); }

 private:
  // The entry of the name, made (and counted in the estimate) when there is none.
  const HTTPHeaderField& FindOrInsert(UText<UTF8> name);
  // Grows the entry's counted value slots to `slots` (never fewer than it has).
  void ReserveSlots(const HTTPHeaderField& field, std::uint64_t slots);
  // What the entry's values take on the heap: their list and their texts.
  static std::uint64_t ValuesHeapBytes(const HTTPHeaderField& field) noexcept;

  FieldSet fields_;
  // CheckSize's estimate of the fields held, kept up to date by Add and AddAll so that a check
  // does not walk the map: a head of many fields would cost the square of their count.
  std::uint64_t estimate_ = 0;
  // HeapBytes, kept up to date as the estimate is.
  std::uint64_t heapBytes_ = 0;
};

// Every pair of the map, in iterator order, as Header(name), the value as one stream, EndHeader,
// into an HTTPResponseReceiver or HTTPRequestReceiver (anything with those two calls).
template <class Message>
void WriteHeaderMap(const HTTPHeaderMap& map, Message& receiver) {
  for (HTTPHeaderMap::ValueIterator it = map.begin(); it != map.end(); ++it) {
    WriteHeaderField(receiver, it.Name(), it.Value());
  }
}
