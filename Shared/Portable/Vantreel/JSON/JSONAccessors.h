#pragma once
#include <map>
#include <optional>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Values/IntegerTypes.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// The typed reading of a JSON tree. Each value accessor tests the kind of the value and raises
// JSONTypeMismatch for another kind (an empty pointer included); the numeric ones raise
// NumeralTooLarge when the integer does not fit. Member accessors take an object value and a member
// name: JSONTypeMismatch when the value is not an object, NoSuchJSONValue when the member is
// missing, then the failures of the value accessor. An output is changed only on success.
// Threads: read-only on the tree.

JSONObject& GetJSONObject(const SharingPtr<JSONValue>& value);
JSONArray& GetJSONArray(const SharingPtr<JSONValue>& value);
bool GetJSONBool(const SharingPtr<JSONValue>& value);
// A copy of a string value's text.
AutoUString<UTF8> GetJSONString(const SharingPtr<JSONValue>& value);
CopiedUString<UTF8> GetJSONCopiedString(const SharingPtr<JSONValue>& value);
// A string value as a file location (one trailing separator dropped).
FileLocation GetJSONFileLocation(const SharingPtr<JSONValue>& value);
// An integer value; NumeralTooLarge when it is negative or above 4294967295.
UInt32 GetJSONUInt32(const SharingPtr<JSONValue>& value);
// An integer value; NumeralTooLarge when it is negative.
UInt64 GetJSONUInt64(const SharingPtr<JSONValue>& value);
Int64 GetJSONInt64(const SharingPtr<JSONValue>& value);
// A string value read as a many-version's text (ParseManyVersion, which never fails: "abc" gives
// the all-zero value).
ManyVersion GetJSONManyVersion(const SharingPtr<JSONValue>& value);

// The member's text (GetJSONString).
void GetJSONObjectMember(const SharingPtr<JSONValue>& object, UText<UTF8> name,
                         AutoUString<UTF8>& text);
// The member's text, or none when the member is null; a member of another kind raises
// JSONTypeMismatch.
std::optional<CopiedUString<UTF8>> ReadOptionalJSONStringMember(
    const SharingPtr<JSONValue>& object, UText<UTF8> name);
void GetJSONMemberUInt32(const SharingPtr<JSONValue>& object, UText<UTF8> name, UInt32& number);
void GetJSONMemberUInt64(const SharingPtr<JSONValue>& object, UText<UTF8> name, UInt64& number);

// Site URL to site version, in the byte order of the URLs.
using SiteVersionMap = std::map<CopiedUString<UTF8>, UInt32, TextOrder>;

// One computer's list of sites: the value must be an array (JSONTypeMismatch) whose elements are
// objects with the text member "SiteURL" and the member "SiteVersion" (GetJSONMemberUInt32); a
// later element with the same URL replaces the version of an earlier one. The map is replaced only
// when the whole list has been read.
void ReadSiteVersionList(const SharingPtr<JSONValue>& list, SiteVersionMap& versions);
// ReadSiteVersionList of the named member of an object.
void GetJSONMemberSiteVersions(const SharingPtr<JSONValue>& object, UText<UTF8> name,
                               SiteVersionMap& versions);
