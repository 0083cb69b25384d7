/*
 * Converts between the map of site versions per computer and its JSON form, in both directions.
 * Writing builds the text in one pass; reading fills a local map first and merges it into the
 * caller's only when the whole document has been accepted.
 */
#include "Relay/Diagnostics/RelayStatusDocument.h"

#include <limits>

#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

CopiedUString<UTF8> WriteRelayStatusDocument(const RelayStatusMap& statuses) {
  UStringBuilder<UTF8> text(UStringBuilder<UTF8>::kDefaultSizeHint);
  JSONWriter writer(text);
  writer.Begin();
  writer.BeginArray();
  for (const auto& [computerID, sites] : statuses) {
    // The writer takes signed 64-bit integers: 9223372036854775807 still passes, one more raises.
    // The partly built text is local and is lost with the exception.
    if (computerID > static_cast<std::uint64_t>(std::numeric_limits<Int64>::max())) {
      throw NumeralTooLarge();
    }
    writer.BeginObject();
    writer.Key("ComputerID");
    writer.Integer(static_cast<Int64>(computerID));
    writer.Key("Status");
    writer.BeginArray();
    for (const auto& [url, version] : sites) {
      writer.BeginObject();
      writer.Key("SiteURL");
      writer.String(url.Text());
      writer.Key("SiteVersion");
      writer.Integer(version);
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndArray();
  writer.End();
  return CopiedUString<UTF8>(text.TakeString());
}

void ReadRelayStatusDocument(const SharingPtr<JSONValue>& document, RelayStatusMap& statuses) {
  RelayStatusMap read;
  for (const SharingPtr<JSONValue>& element : GetJSONArray(document).Elements()) {
    UInt64 computerID = 0;
    GetJSONMemberUInt64(element, "ComputerID", computerID);
    SiteVersionMap sites;
    GetJSONMemberSiteVersions(element, "Status", sites);
    // Creates the entry even when "Status" is empty, so such a computer still appears in the
    // result.
    SiteVersionMap& entry = read[computerID];
    for (const auto& [url, version] : sites) {
      entry.insert_or_assign(url, version);
    }
  }
  // Nothing from the document is converted any more from here on, so bad input can no longer leave
  // the caller's map half changed.
  for (const auto& [computerID, sites] : read) {
    SiteVersionMap& entry = statuses[computerID];
    for (const auto& [url, version] : sites) {
      entry.insert_or_assign(url, version);
    }
  }
}
