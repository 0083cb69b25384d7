#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class JSONValue;
class JSONWriter;

// One fast question: a query an operator sends down the tree to selected computers, whose answers
// come back as fast results. Relay notifications carry it from the parent to child relays; the
// question text is passed on unchanged. Copies are deep (the target list included).
// Threads: a plain value.
struct FastQuery {
  std::uint32_t queryId = 0;
  std::uint32_t operatorId = 0;
  // The question itself.
  CopiedUString<UTF8> queryBody;
  // The computers it is meant for; absent only in a record the relay made itself, empty for every
  // computer.
  std::optional<std::vector<std::uint32_t>> targetIds;
};

// The order of sets of questions: by queryId alone, so two records of one ID are one element.
struct FastQueryLess {
  bool operator()(const FastQuery& a, const FastQuery& b) const noexcept {
    return a.queryId < b.queryId;
  }
};

// Writes the object {"queryId":9,"operatorId":2,"targetIds":[5],"queryBody":"q"}, members in this
// order; "targetIds" only when the record has a list (an empty one gives []).
void WriteFastQuery(JSONWriter& writer, const FastQuery& query);

// Reads such an object from a peer, members in any order, others ignored. The value must be an
// object with integer "queryId" and "operatorId" (0 to 4294967295) and string "queryBody"; an
// optional "targetIds" array of integers, each taken as its low 32 bits without a range test. The
// record read always has a target list, empty when "targetIds" is absent, so it is written again
// with "targetIds". Raises JSONTypeMismatch for a value or member of another kind (a null
// "targetIds" included), NoSuchJSONValue for a missing required member, NumeralTooLarge for an ID
// outside its range.
FastQuery ReadFastQuery(const SharingPtr<JSONValue>& value);
