#pragma once
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of site names, gather URLs and the site-ID map. Site names and gather URLs pass on
// NotANumeral and NumeralTooLarge (Values/Errors.h) for the number in a mailbox or operator site's
// name and NoPathError (HTTP/Errors.h) for a sibling of a URL without a path.

// A site-ID map file that cannot be read; caught inside the map's loader.
class MalformedMapFile : public NonDumpableDebuggableException {};
// No URL of the site-ID map has this site ID.
class NoSuchGatherSiteID : public NonDumpableDebuggableException {};
