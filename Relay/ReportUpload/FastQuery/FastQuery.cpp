/*
 * Converts a FastQuery to and from its JSON object, writing members in a fixed order and reading
 * them by name, so that a question read from a peer can be written out again.
 */
#include "Relay/ReportUpload/FastQuery/FastQuery.h"

#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"

void WriteFastQuery(JSONWriter& writer, const FastQuery& query) {
  writer.BeginObject();
  writer.Key("queryId");
  writer.Integer(query.queryId);
  writer.Key("operatorId");
  writer.Integer(query.operatorId);
  // Tests for the list, not for its content: an empty list is still written, which keeps it apart
  // from an absent one.
  if (query.targetIds.has_value()) {
    writer.Key("targetIds");
    writer.BeginArray();
    for (const std::uint32_t target : *query.targetIds) {
      writer.Integer(target);
    }
    writer.EndArray();
  }
  writer.Key("queryBody");
  writer.String(query.queryBody);
  writer.EndObject();
}

FastQuery ReadFastQuery(const SharingPtr<JSONValue>& value) {
  const JSONObject& object = GetJSONObject(value);
  FastQuery query;
  query.queryId = GetJSONUInt32(object.Member("queryId"));
  query.operatorId = GetJSONUInt32(object.Member("operatorId"));
  query.queryBody = GetJSONCopiedString(object.Member("queryBody"));
  // Made before the lookup, so the record has a list even when the member is missing.
  std::vector<std::uint32_t>& targets = query.targetIds.emplace();
  if (const SharingPtr<JSONValue>* list = object.Find("targetIds")) {
    const std::vector<SharingPtr<JSONValue>>& elements = GetJSONArray(*list).Elements();
    targets.reserve(elements.size());
    for (const SharingPtr<JSONValue>& element : elements) {
      // The low 32 bits, as the parent's own readers take them.
      targets.push_back(static_cast<std::uint32_t>(GetJSONInt64(element)));
    }
  }
  return query;
}
