/*
 * Turns nodes of a parsed JSON tree into typed values, with one checked downcast behind the
 * accessors. Integers of all widths pass through the signed 64-bit reader, and the unsigned ones
 * then test the range before they narrow. Member forms look the name up first and hand what they
 * find to the matching value accessor, so a failure surfaces from whichever step met it. No state
 * is kept between calls.
 */
#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"

#include <limits>

#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

// The reference points into the tree and holds no share of it, so the caller must keep the value
// alive while using it.
template <class V>
V& ValueOfKind(const SharingPtr<JSONValue>& value) {
  // A dynamic_cast of a null pointer gives null, so an empty pointer ends in the same throw as a
  // wrong kind.
  V* const typed = dynamic_cast<V*>(value.Get());
  if (typed == nullptr) {
    throw JSONTypeMismatch();
  }
  return *typed;
}

const SharingPtr<JSONValue>& MemberOf(const SharingPtr<JSONValue>& object, UText<UTF8> name) {
  return GetJSONObject(object).Member(name);
}

}  // namespace

JSONObject& GetJSONObject(const SharingPtr<JSONValue>& value) {
  return ValueOfKind<JSONObject>(value);
}

JSONArray& GetJSONArray(const SharingPtr<JSONValue>& value) {
  return ValueOfKind<JSONArray>(value);
}

bool GetJSONBool(const SharingPtr<JSONValue>& value) {
  return ValueOfKind<JSONBool>(value).Value();
}

AutoUString<UTF8> GetJSONString(const SharingPtr<JSONValue>& value) {
  return AutoUString<UTF8>(ValueOfKind<JSONString>(value).Text());
}

CopiedUString<UTF8> GetJSONCopiedString(const SharingPtr<JSONValue>& value) {
  return CopiedUString<UTF8>(ValueOfKind<JSONString>(value).Text());
}

FileLocation GetJSONFileLocation(const SharingPtr<JSONValue>& value) {
  return FileLocation(ValueOfKind<JSONString>(value).Text());
}

ManyVersion GetJSONManyVersion(const SharingPtr<JSONValue>& value) {
  return ParseManyVersion(ValueOfKind<JSONString>(value).Text());
}

Int64 GetJSONInt64(const SharingPtr<JSONValue>& value) {
  return ValueOfKind<JSONInteger>(value).Value();
}

UInt64 GetJSONUInt64(const SharingPtr<JSONValue>& value) {
  const Int64 number = GetJSONInt64(value);
  // Tested before the cast, which would turn -1 into 18446744073709551615.
  if (number < 0) {
    throw NumeralTooLarge();
  }
  return static_cast<UInt64>(number);
}

UInt32 GetJSONUInt32(const SharingPtr<JSONValue>& value) {
  const Int64 number = GetJSONInt64(value);
  // The comparison is made in 64 bits: 4294967295 passes, while 4294967296 is refused instead of
  // wrapping to 0.
  if (number < 0 || number > std::numeric_limits<UInt32>::max()) {
    throw NumeralTooLarge();
  }
  return static_cast<UInt32>(number);
}

void GetJSONObjectMember(const SharingPtr<JSONValue>& object, UText<UTF8> name,
                         AutoUString<UTF8>& text) {
  text = GetJSONString(MemberOf(object, name));
}

std::optional<CopiedUString<UTF8>> ReadOptionalJSONStringMember(
    const SharingPtr<JSONValue>& object, UText<UTF8> name) {
  const SharingPtr<JSONValue>& member = MemberOf(object, name);
  // An empty pointer skips this branch and raises JSONTypeMismatch below; a missing member has
  // already thrown in the lookup, so only an explicit null gives none.
  if (member && member->IsNull()) {
    return std::nullopt;
  }
  return GetJSONCopiedString(member);
}

void GetJSONMemberUInt32(const SharingPtr<JSONValue>& object, UText<UTF8> name, UInt32& number) {
  number = GetJSONUInt32(MemberOf(object, name));
}

void GetJSONMemberUInt64(const SharingPtr<JSONValue>& object, UText<UTF8> name, UInt64& number) {
  number = GetJSONUInt64(MemberOf(object, name));
}

void ReadSiteVersionList(const SharingPtr<JSONValue>& list, SiteVersionMap& versions) {
  SiteVersionMap read;
  for (const SharingPtr<JSONValue>& site : GetJSONArray(list).Elements()) {
    CopiedUString<UTF8> url;
    UInt32 version = 0;
    GetJSONObjectMember(site, "SiteURL", url);
    GetJSONMemberUInt32(site, "SiteVersion", version);
    // Sites A=3, B=5, A=7 end as A=7, B=5; a plain insert would keep A=3.
    read.insert_or_assign(std::move(url), version);
  }
  // Reached only if no element threw. URLs absent from the new list vanish, as nothing is merged.
  versions.swap(read);
}

void GetJSONMemberSiteVersions(const SharingPtr<JSONValue>& object, UText<UTF8> name,
                               SiteVersionMap& versions) {
  ReadSiteVersionList(MemberOf(object, name), versions);
}
