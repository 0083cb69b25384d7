#pragma once
#include <string>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Names of character sets: the IANA name of an ICU converter, and the comparison of charset labels
// through their aliases. Threads: pure functions, apart from ICU's default converter name, which
// InitializeICU sets at start-up.

// The label "UTF-8", from process start: the label of UTF-8 text throughout the relay.
const ConstData<48>& UTF8CharacterSetNameData();

// The name by which the relay labels the charset that ICU opens for `converterName`. Names ICU
// matches (loosely: case, "-" and "_" ignored) to the Korean windows-949 family give
// "windows-949-2000"; else the charset's preferred MIME name, else its IANA name, as ICU's alias
// data holds them ("latin1" gives "ISO-8859-1", "windows-1252" gives "windows-1252"); else names of
// the Thai windows-874 family give "windows-874-2000"; else the name unchanged.
std::string IANACharsetName(const char* converterName);
// IANACharsetName of ICU's default converter ("UTF-8" once InitializeICU has run).
std::string DefaultCharsetIANAName();

// The label lower-cased (ASCII letters only) and, when it is one of the aliases of US-ASCII or
// ISO-8859-1, replaced by "us-ascii" or "iso-8859-1". A label of more than 48 bytes raises
// ConstDataCapacityExceeded.
ConstData<48> CanonicalLabel(UText<UTF8> label);
// True when both labels have the same CanonicalLabel, ignoring ASCII case: "Latin1" and
// "ISO-8859-1" are equivalent, "utf-8" and "utf8" are not.
bool EquivalentLabels(UText<UTF8> a, UText<UTF8> b);
