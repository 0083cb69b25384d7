#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the gather state. It passes on NoSuchGatherSiteID (SiteNames/Errors.h) for a site ID
// without URL where its comments say so.

// A site URL without site ID, or a site ID without record.
class NoSiteIDMatchesURL : public NonDumpableDebuggableException {};
// A URL that cannot receive a site ID (not an http or https URL with a path, the most IDs reached,
// or the site-ID map could not be written).
class UnableToGenerateSiteID : public NonDumpableDebuggableException {};
// The parent could not tell a site's version.
class UnableToGetVersionFromParent : public NonDumpableDebuggableException {};
// The value of an absent expected version was asked for.
class InvalidVersionORCRCUsed : public NonDumpableDebuggableException {};
// A changed action-site epoch arrived with the gather of a site other than the action site.
class InvalidActionSiteEpoch : public NonDumpableDebuggableException {};
// "GatherState.xml" cannot be read (no complete document, a wrong root, a site ID twice); caught
// inside the loader.
class MalformedFile : public NonDumpableDebuggableException {};
