/*
 * Turns the gather state's site records and the action-site epoch into an XML file and back. On
 * the way out, a record becomes one element that passes from the XML writer through a line
 * flattener into a sink that replaces the file. On the way in, the children of the root become
 * records, and fields the file lacks are derived from those it has. The readers raise on bad input
 * and may leave a half-filled map; the loader catches this and starts empty.
 */
#include "Relay/GatherService/GatherState/GatherStateFile.h"

#include <exception>
#include <limits>
#include <string_view>

#include "Relay/GatherService/GatherState/Errors.h"
#include "Shared/Portable/Vantreel/Data/LineFlattener.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileReplacingDataSink.h"
#include "Shared/Portable/Vantreel/Files/TextFiles.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "Shared/Portable/Vantreel/Time/ParseTime.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/XML/XMLElementPL.h"
#include "Shared/Portable/Vantreel/XML/XMLLineWriter.h"
#include "Shared/Portable/Vantreel/XML/XMLTreeParserPL.h"

namespace {

constexpr UText<UTF8> kRootName = "GatherStatus";
constexpr UText<UTF8> kEpochAttribute = "ActionSiteEpoch";

// Any value other than complete or error is written as pending, which the reader turns into an
// error on the next load.
UText<UTF8> StatusText(std::uint32_t status) {
  switch (status) {
    case SiteStatus::kGatherComplete:
      return "GatherComplete";
    case SiteStatus::kGatherError:
      return "GatherError";
    default:
      return "GatherPending";
  }
}

// Folds A to Z only; bytes of other characters must match exactly.
bool EqualsIgnoringASCIICase(UText<UTF8> a, UText<UTF8> b) {
  if (a.Length() != b.Length()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Length(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a.begin()[i]) != lower(b.begin()[i])) {
      return false;
    }
  }
  return true;
}

void Add(XMLAttributeList& attributes, UText<UTF8> name, UText<UTF8> value) {
  attributes.Append({CopiedUString<UTF8>(name), CopiedUString<UTF8>(value)});
}

}  // namespace

void WriteSiteStatusElement(XMLLineWriter& writer, std::uint32_t siteID, const SiteStatus& site) {
  XMLAttributeList attributes;
  Add(attributes, "SiteID", FormatDecimal(siteID));
  Add(attributes, "CommittedLocation", site.CommittedLocation.Text());
  Add(attributes, "CommittedVersion", FormatDecimal(site.CommittedVersion));
  Add(attributes, "CommittedManyVersion", FormatManyVersion(site.CommittedManyVersion));
  // A record with a version still pending is written as GatherPending even if its stored status
  // says complete.
  Add(attributes, "Status", StatusText(site.CurrentStatus()));
  Add(attributes, "LastRequestedTime", FormatInternetDate(site.LastRequestedTime, UTCOffset()));
  writer.StartElement("SiteStatus", attributes);
  writer.WriteText(site.Message.Text());
  writer.EndElement();
}

std::pair<std::uint32_t, SiteStatus> ReadSiteStatusElement(const XMLElementPL& element) {
  // A view whose attribute is absent stays empty, and the code below turns that into a default,
  // except for LastRequestedTime.
  UText<UTF8> siteID, location, version, manyVersion, status, lastRequested, expected;
  const std::pair<std::string_view, UText<UTF8>*> known[] = {
      {"SiteID", &siteID},         {"CommittedLocation", &location},
      {"CommittedVersion", &version}, {"CommittedManyVersion", &manyVersion},
      {"Status", &status},         {"LastRequestedTime", &lastRequested},
      {"ExpectedVersion", &expected},
  };
  for (const SharedTextPair& attribute : element.Attributes()) {
    for (const auto& [name, value] : known) {
      if (attribute.name.Text().View() == name) {
        *value = attribute.value.Text();
      }
    }
  }
  SiteStatus site;
  site.Message = CopiedUString<UTF8>(element.Text());
  site.CommittedLocation = FileLocation(location);
  site.CommittedVersion = ParseUInt32OrDefault(version, 0);
  if (!manyVersion.IsEmpty()) {
    site.CommittedManyVersion = ParseManyVersion(manyVersion);
  }
  site.CommittedManyVersionCRC = ManyVersionCRC(site.CommittedManyVersion);
  // With CommittedVersion 47 and no ExpectedVersion this gives 47, so both agree after a restart.
  site.ExpectedVersion = ParseUInt32OrDefault(expected, site.CommittedVersion);
  site.ExpectedManyVersionCRC = site.CommittedManyVersionCRC;
  site.ExpectedVersionCheckedTime = std::numeric_limits<Time>::min();
  site.ExpectedCRCCheckedTime = std::numeric_limits<Time>::min();
  if (status == UText<UTF8>("GatherComplete")) {
    site.Status = SiteStatus::kGatherComplete;
  } else {
    site.Status = SiteStatus::kGatherError;
    // The pending versions are not in the file, so an interrupted gather loads as an error, which
    // with nothing pending leaves the record idle. The next write then stores GatherError, so a
    // later load does not append the note again.
    if (status == UText<UTF8>("GatherPending")) {
      site.Message.AppendText(" (Relay/RootServer shutdown while in GatherPending state.)");
    } else if (status != UText<UTF8>("GatherError")) {
      site.Message.AppendText(" (Unrecognized gather state treated as GatherError.)");
    }
  }
  // A failure here is not confined to this record: it passes through ReadGatherStateDocument and
  // makes LoadGatherStateFile drop every site.
  site.LastRequestedTime = static_cast<Time>(ParseTime(lastRequested));
  // A missing SiteID becomes 0, so a second such element counts as a duplicate and fails the
  // document.
  return {ParseUInt32OrDefault(siteID, 0), std::move(site)};
}

void ReadGatherStateDocument(UText<UTF8> document, SiteStatusMap& sites, DateTime& epoch) {
  XMLTreeParserPL parser;
  parser.Parse(document);
  if (!parser.IsComplete() || !EqualsIgnoringASCIICase(parser.Root()->Name(), kRootName)) {
    throw MalformedFile();
  }
  XMLElementPL& root = *parser.Root();
  epoch = root.HasAttribute(kEpochAttribute) ? ParseTime(root.GetAttribute(kEpochAttribute))
                                              : DateTime();
  for (const XMLElementPL& element : root.Children()) {
    auto [siteID, site] = ReadSiteStatusElement(element);
    // For a repeated ID emplace keeps the record already there and reports false. Earlier records
    // stay in the map when this raises, so the caller must discard them.
    if (!sites.emplace(siteID, std::move(site)).second) {
      throw MalformedFile();
    }
  }
}

void LoadGatherStateFile(const FileLocation& file, SiteStatusMap& sites, DateTime& epoch) {
  sites.clear();
  epoch = DateTime();
  if (!file.Exists()) {
    LogLine(kDebugChannel, "No GatherState XML file found.  Starting with no state.");
    return;
  }
  try {
    ReadGatherStateDocument(ReadTextFile(file, "UTF-8").Text(), sites, epoch);
  } catch (const std::exception&) {
    LogLine(kCriticalChannel, "GatherState XML file corrupted.  Resetting all gather state.");
    // The failure may have come after the epoch and some records were stored, so both are reset
    // again.
    sites.clear();
    epoch = DateTime();
  }
}

void WriteGatherStateFile(const FileLocation& file, const SiteStatusMap& sites,
                          const DateTime& epoch) {
  // The gather's own state: not counted against the volume's room.
  WriteRoom::Uncounted ownFile;
  // Each layer writes into the one declared before it, so at scope end the writer goes first and
  // the sink last.
  FileReplacingDataSink sink(file, ownFile);
  LineFlattener lines(sink, "\r\n");
  XMLLineWriter writer(lines, 0);
  XMLAttributeList rootAttributes;
  Add(rootAttributes, kEpochAttribute, FormatInternetDate(epoch));
  writer.StartDocument(kRootName, rootAttributes);
  for (const auto& [siteID, site] : sites) {
    WriteSiteStatusElement(writer, siteID, site);
  }
  writer.EndDocument();
}
