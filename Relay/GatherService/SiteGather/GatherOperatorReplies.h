#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

class ClientWriter;
class GatherState;
class URLToGatherIDMap;

// The answers of the gather operator plug-in other than its gather commands. Every URL and
// message that comes from the gather state or a peer is HTML-escaped (the apostrophe as "&#39;")
// where it is put into a page; the fixed texts around it are written as they stand. Threads: the
// plug-in's request thread; the map and the gather state are asked under their own locks, one
// question at a time.

// A handler of the command table.
using GatherOperatorHandler = void (*)(ClientWriter& writer, GatherState& state,
                                       URLToGatherIDMap& map);

// Runs the handler of the request URL's last path segment (percent-decoded, lower-cased): "",
// "-report" and "vydgathermirrornew.exe" the report page, "-version" the version reply, anything
// else the "invalid command" reply.
void DispatchGatherMirrorNewCommand(UText<UTF8> requestURL, ClientWriter& writer,
                                    GatherState& state, URLToGatherIDMap& map);

// A short text/html answer: head lines "STATUS: {httpStatus}" and, when gatherStatus is not 0,
// "x-vyd-gather-mirror-status: {gatherStatus},{version}"; the body "<HTML><HEAD>\r\n</HEAD><BODY>
// \r\n<P>\r\n{message}\r\n</BODY></HTML>\r\n". The message is HTML as it stands: a caller escapes
// what it puts into it (HTMLEscape), a URL of the request above all. False when the client refused
// the bytes.
bool WriteGatherMirrorNewReply(ClientWriter& writer, UText<UTF8> message, std::int32_t httpStatus,
                               std::uint32_t gatherStatus, std::uint32_t version);

// "VYDGatherMirrorNew version {product version}", status 200, gather status 1.
void GatherMirrorNewVersionReply(ClientWriter& writer, GatherState& state, URLToGatherIDMap& map);
// "invalid command", status 200, gather status 6.
void GatherMirrorNewInvalidCommand(ClientWriter& writer, GatherState& state, URLToGatherIDMap& map);
// The "Gather Status Report" page, written raw (status line and head included) without a
// content length: the answer ends when the connection closes. Sections "Failed:" (code 18, time
// of the query), "Ready:" (code 4, time of the last successful gather, committed version) and "In
// Process:" (code 2), each over every mapped URL in URL order; a mapped URL without record
// (code 16) appears in none.
void GatherStatusReportPage(ClientWriter& writer, GatherState& state, URLToGatherIDMap& map);
