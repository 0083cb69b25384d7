/*
 * Keeps header fields in a set ordered by name without regard to case, each name with its list of
 * values. Two running sums go with them: estimate_, which is held against the process-wide size
 * limit, and heapBytes_, the heap memory taken. Whatever changes the names or values must adjust
 * both sums in the same step, or they drift from the contents. Iteration and lookup pass over
 * names that have no value.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Data/HeaderMaker.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeadersParser.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// Fixed charges of the estimate, added to the text lengths. A new 4-byte name with one slot
// reserved and a 7-byte value counts 4 + 92 + 80 + 7 = 183.
constexpr std::uint64_t kBytesPerValueSlot = 80;
constexpr std::uint64_t kBytesPerEntry = 92;

// A name's node in the ordered set: the tree's links and colour, then the entry.
constexpr std::size_t kNodeBytes = 4 * sizeof(void*) + sizeof(HTTPHeaderField);

// What a string's text takes on the heap: nothing within its inline buffer.
std::uint64_t TextHeapBytes(const CopiedUString<UTF8>& text) noexcept {
  return text.Capacity() > CopiedUString<UTF8>::kInlineCapacity ? HeapBlockBytes(text.Capacity())
                                                                : 0;
}

}  // namespace

bool HTTPHeaderNameLess(UText<UTF8> a, UText<UTF8> b) noexcept {
  return CompareTextIgnoringCase(a, b) < 0;
}

HTTPHeaderMap::ValueIterator& HTTPHeaderMap::ValueIterator::operator++() noexcept {
  // After a name's last value the iterator goes on to the next name that has one, with value_ back
  // at 0 as in end(). It must not be at the end already, since field_ is dereferenced.
  if (++value_ >= field_->Values().size()) {
    ++field_;
    value_ = 0;
    SkipEmptyFields();
  }
  return *this;
}

// A name can stand without a value, for instance when Add inserted it and storing the value then
// threw.
void HTTPHeaderMap::ValueIterator::SkipEmptyFields() noexcept {
  while (field_ != end_ && field_->Values().empty()) {
    ++field_;
  }
}

HTTPHeaderMap HTTPHeaderMap::ReadFromMessage(UText<UTF8> text) {
  // The chain is built from its far end, as each stage takes the next one: text runs through
  // lines, header and parser into the map.
  HTTPHeaderMap map;
  HTTPHeadersParser parser(map);
  HeaderMaker header(parser);
  LineMaker lines(header);
  ReceiveWholeData(lines, text);
  return map;
}

void HTTPHeaderMap::CheckSize(UText<UTF8> name, UText<UTF8> value) const {
  // Or-ing with 15 rounds a length up to the next number ending in four one bits: lengths 4 and 20
  // count as 15 and 31. The check comes before any change, so a refused field leaves the map as it
  // was.
  if (estimate_ + (name.Length() | 15u) + (value.Length() | 15u) > HTTPHeaderSizeLimit()) {
    RaiseHTTPHeaderSizeLimitReached();
  }
}

const HTTPHeaderField& HTTPHeaderMap::FindOrInsert(UText<UTF8> name) {
  // The first name not less than the wanted one is either the name itself or the place to insert
  // before, so one search serves both. An existing entry keeps its first spelling.
  auto at = fields_.lower_bound(name);
  if (at == fields_.end() || CompareTextIgnoringCase(at->Name(), name) != 0) {
    at = fields_.insert(at, HTTPHeaderField(name));
    estimate_ += name.Length() + kBytesPerEntry;
    heapBytes_ += HeapBlockBytes(kNodeBytes) + TextHeapBytes(at->name_);
  }
  return *at;
}

void HTTPHeaderMap::ReserveSlots(const HTTPHeaderField& field, std::uint64_t slots) {
  // Charges only the slots not yet charged: going from 4 to 6 adds 160. This count serves the
  // estimate and is separate from the list's real capacity.
  estimate_ += kBytesPerValueSlot * (slots - field.reservedSlots_);
  field.reservedSlots_ = slots;
}

void HTTPHeaderMap::Add(UText<UTF8> name, UText<UTF8> value) {
  CheckSize(name, value);
  const HTTPHeaderField& at = FindOrInsert(name);
  const std::uint64_t count = at.values_.size();
  if (count == at.reservedSlots_) {
    // Grows by half, but by at least one, since half of 0 or 1 rounds down to nothing: 0, 1, 2, 3,
    // 4, 6, 9.
    ReserveSlots(at, std::max(count + count / 2, count + 1));
  }
  const std::size_t listed = at.values_.capacity();
  at.values_.emplace_back(value);
  estimate_ += value.Length();
  heapBytes_ += TextHeapBytes(at.values_.back());
  if (at.values_.capacity() != listed) {
    // The list moved to a larger block and gave its old one back.
    heapBytes_ += HeapBlockBytes(at.values_.capacity() * sizeof(CopiedUString<UTF8>)) -
                  HeapBlockBytes(listed * sizeof(CopiedUString<UTF8>));
  }
}

std::uint64_t HTTPHeaderMap::ValuesHeapBytes(const HTTPHeaderField& field) noexcept {
  std::uint64_t bytes = HeapBlockBytes(field.values_.capacity() * sizeof(CopiedUString<UTF8>));
  for (const CopiedUString<UTF8>& value : field.values_) {
    bytes += TextHeapBytes(value);
  }
  return bytes;
}

// Each name of the other map gets that map's values in place of its own; names found only here
// stay.
void HTTPHeaderMap::AddAll(const HTTPHeaderMap& other) {
  if (&other == this) {
    return;
  }
  for (const HTTPHeaderField& field : other.fields_) {
    const HTTPHeaderField& at = FindOrInsert(field.Name());
    // The old values must be taken off both sums before the assignment discards them. Replacing
    // lengths 5 and 7 by one of 4 lowers the estimate by 12, then raises it by 4.
    for (const CopiedUString<UTF8>& held : at.values_) {
      estimate_ -= held.Length();
    }
    heapBytes_ -= ValuesHeapBytes(at);
    at.values_ = field.values_;
    for (const CopiedUString<UTF8>& held : at.values_) {
      estimate_ += held.Length();
    }
    heapBytes_ += ValuesHeapBytes(at);
    // The reserved count never falls here: 3 slots stay charged when a single value replaces
    // three.
    ReserveSlots(at, std::max<std::uint64_t>(at.reservedSlots_, field.values_.size()));
  }
}

HTTPHeaderMap::ValueIterator HTTPHeaderMap::Find(UText<UTF8> name) const noexcept {
  const auto at = fields_.lower_bound(name);
  // When the name is absent, the search lands on the next greater name or the end, hence the
  // comparison.
  if (at == fields_.end() || CompareTextIgnoringCase(at->Name(), name) != 0 ||
      at->values_.empty()) {
    return end();
  }
  return ValueIterator(at, fields_.end(), 0);
}

// Gives the empty text both for a missing name and for an empty first value; Find tells them
// apart.
UText<UTF8> HTTPHeaderMap::FindFirst(UText<UTF8> name) const noexcept {
  const ValueIterator it = Find(name);
  return it == end() ? UText<UTF8>() : it.Value();
}

bool HTTPHeaderMap::HasNameStartingWith(UText<UTF8> prefix) const noexcept {
  // In name order the names with the prefix follow it at once, before any other greater name.
  const auto field = fields_.lower_bound(prefix);
  return field != fields_.end() && TextStartsWithIgnoringCase(field->Name(), prefix);
}

std::uint64_t HTTPHeaderMap::ContentLength() const {
  const ValueIterator it = Find("Content-Length");
  // Only the first value is read. A missing field gives 0, just as "0" does, and a value that is
  // not a number raises.
  return it == end() ? 0 : ParseUInt64(it.Value());
}

HTTPHeaderMap::ValueIterator HTTPHeaderMap::begin() const noexcept {
  ValueIterator it(fields_.begin(), fields_.end(), 0);
  // The first name may have no value; in an empty map this stops at once and equals end().
  it.SkipEmptyFields();
  return it;
}

HTTPHeaderMap::ValueIterator HTTPHeaderMap::end() const noexcept {
  return ValueIterator(fields_.end(), fields_.end(), 0);
}
