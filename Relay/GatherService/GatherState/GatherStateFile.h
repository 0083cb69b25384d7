#pragma once
#include <cstdint>
#include <map>
#include <utility>

#include "Relay/GatherService/GatherState/SiteStatus.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"

class XMLElementPL;
class XMLLineWriter;

// Site ID to record, in ascending ID.
using SiteStatusMap = std::map<std::uint32_t, SiteStatus>;

// The file "GatherState.xml" in which the gather state keeps its records across restarts:
//   <?xml version="1.0"?>
//   <GatherStatus ActionSiteEpoch="{internet date in the epoch's zone}">
//   TAB<SiteStatus SiteID="3" CommittedLocation="{path}" CommittedVersion="47"
//       CommittedManyVersion="1,2" Status="GatherComplete"
//       LastRequestedTime="{internet date, +0000}">{message}</SiteStatus>
//   </GatherStatus>
// on one line each, CR LF between lines, none after the last; the root's end tag follows its start
// tag on the same line when there are no sites. Text bytes from 0x80 up are written as "&#x..;".
// Only those fields are kept: a record read back has ExpectedVersion = CommittedVersion (or the
// attribute "ExpectedVersion", which is never written), both CRCs from the committed many-version,
// both check times at the smallest Time (so the first question goes to the parent), nothing
// pending, and Status GatherComplete only for "GatherComplete" (else GatherError, with a note
// appended to the message for "GatherPending" and for an unknown text).
// Threads: plain functions on the caller's data.

// One "SiteStatus" element; Status is the record's CurrentStatus.
void WriteSiteStatusElement(XMLLineWriter& writer, std::uint32_t siteID, const SiteStatus& site);
// One element of any name, its attributes by exact name (a later one replacing an earlier one);
// a missing or zone-less LastRequestedTime raises the time parser's failure.
std::pair<std::uint32_t, SiteStatus> ReadSiteStatusElement(const XMLElementPL& element);

// The whole document into the map and the epoch (1 January 1970 when the root has no
// "ActionSiteEpoch"). MalformedFile for a document that does not parse completely, a root not
// named "GatherStatus" (ASCII case ignored) or a site ID twice; the time parser's failures.
void ReadGatherStateDocument(UText<UTF8> document, SiteStatusMap& sites, DateTime& epoch);
// Fills the map and the epoch from the file; never throws. A missing file logs "No GatherState XML
// file found.  Starting with no state." on debug; a file that cannot be read (ReadTextFile, then
// ReadGatherStateDocument) logs "GatherState XML file corrupted.  Resetting all gather state." on
// critical. Either leaves no sites and the epoch 1 January 1970.
void LoadGatherStateFile(const FileLocation& file, SiteStatusMap& sites, DateTime& epoch);
// Writes the whole file through a FileReplacingDataSink: the file is replaced only once complete,
// so a failure (raised) leaves the previous file as it was and nothing beside it.
void WriteGatherStateFile(const FileLocation& file, const SiteStatusMap& sites,
                          const DateTime& epoch);
