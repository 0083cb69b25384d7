/*
 * Turns a registration's URL and headers into a RegistrationRequest, and that record into the
 * query sent on to the parent or into the entry that the registration list keeps. Parsing takes
 * the header values first, then hands each query pair to one function that finds the field through
 * tables of names and member pointers. Numbers that cannot be read become 0, and the forwarded
 * query leaves out most fields that are 0. The record may hold several adapters: forwarding writes
 * them all, while the list's entry takes the first.
 */
#include "Relay/ClientRegister/RegistrationRequest.h"

#include "Relay/ClientRegister/RegistrationKeywords.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// A version that differs from 0.0.0.0 over its own components.
bool IsZeroVersion(const Version& version) {
  for (std::uint32_t part = 0; part < version.Count(); ++part) {
    if (version.Part(part) != 0) {
      return false;
    }
  }
  return true;
}

// Query parameters by kind: the record's field each fills.
struct UInt64Parameter {
  UText<UTF8> name;
  // A pointer to member names the field without a record; TakeParameter applies it to the record
  // being filled.
  std::uint64_t RegistrationRequest::*field;
};
// Each field type needs its own struct and table, because a pointer to member is bound to the
// exact type of its field.
struct UInt32Parameter {
  UText<UTF8> name;
  std::uint32_t RegistrationRequest::*field;
};
struct FlagParameter {
  UText<UTF8> name;
  bool RegistrationRequest::*field;
};
struct VersionParameter {
  UText<UTF8> name;
  Version RegistrationRequest::*field;
};
constexpr UInt64Parameter kUInt64Parameters[] = {
    {kBodyParameter, &RegistrationRequest::computerID},
    {kParentIDParameter, &RegistrationRequest::parentID},
};
constexpr UInt32Parameter kUInt32Parameters[] = {
    {kSequenceNumberParameter, &RegistrationRequest::sequenceNumber},
    {kMinHopsParameter, &RegistrationRequest::minHops},
    {kMaxHopsParameter, &RegistrationRequest::maxHops},
    {kMaxChildrenParameter, &RegistrationRequest::maxChildren},
    {kMaxRelayChildrenParameter, &RegistrationRequest::maxRelayChildren},
};
constexpr FlagParameter kFlagParameters[] = {
    {kRequiresProxyParameter, &RegistrationRequest::requiresProxy},
    {kIsRelayParameter, &RegistrationRequest::isRelay},
};
constexpr VersionParameter kVersionParameters[] = {
    {kClientVersionParameter, &RegistrationRequest::clientVersion},
    {kRelayVersionParameter, &RegistrationRequest::relayVersion},
    {kMinRelayVersionParameter, &RegistrationRequest::minRelayVersion},
};

void AddAdapter(RegistrationRequest& request, UText<UTF8> value) {
  try {
    // Parsing comes before the insertion, so a value that raises adds nothing and the adapters
    // already taken stay.
    request.adapters.push_back(WakeOnLANAdapterInfo::Parse(value));
  } catch (const NonDumpableException&) {
    // A malformed adapter costs that adapter only.
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Invalid wake-on-LAN adapter info: " << value;
    }
  }
}

// One query pair; names that are no parameter of a registration are ignored.
void TakeParameter(RegistrationRequest& request, UText<UTF8> name, UText<UTF8> value) {
  const auto is = [name](UText<UTF8> keyword) { return EqualIgnoringAsciiCase(name, keyword); };
  if (is(kRequestTypeParameter)) {
    // Any other type clears the flag, so a plain registration and an unknown type look the same
    // from here on.
    request.invalidate = EqualIgnoringAsciiCase(value, kInvalidateAndReRegisterMeRequest);
  } else if (is(kRootParameter)) {
    request.root = value;
  } else if (is(kAdapterInfoParameter) || is(kAdapterIpv6Parameter)) {
    // Adapters add up over repeated parameters, whereas a repeated parameter of the other kinds
    // overwrites its field: after MinHops=2 and then MinHops=5 the record holds 5.
    AddAdapter(request, value);
  }
  for (const UInt64Parameter& parameter : kUInt64Parameters) {
    if (is(parameter.name)) {
      // Text that is no number gives 0, which means no ID yet for Body and no parent for ParentID.
      request.*parameter.field = ParseUInt64OrDefault(value, 0);
    }
  }
  for (const UInt32Parameter& parameter : kUInt32Parameters) {
    if (is(parameter.name)) {
      request.*parameter.field = ParseUInt32OrDefault(value, 0);
    }
  }
  for (const FlagParameter& parameter : kFlagParameters) {
    if (is(parameter.name)) {
      // Flags are read as numbers: "1" and "2" set the flag, while "0" and "true" clear it, the
      // latter because it is no number.
      request.*parameter.field = ParseUInt32OrDefault(value, 0) != 0;
    }
  }
  for (const VersionParameter& parameter : kVersionParameters) {
    if (is(parameter.name)) {
      request.*parameter.field = Version(value);
    }
  }
}

template <class T>
void AppendNumber(URLEncodedData& query, UText<UTF8> name, T value) {
  // The formatted number is a temporary that lives until the end of this statement, long enough
  // for the call to read its text.
  AppendURLParameter(query, name, FormatDecimal<T>(value).Text());
}

}  // namespace

RegistrationRequest ParseRegistrationRequest(UText<UTF8> url, const HTTPHeaderMap& headers) {
  RegistrationRequest request;
  const UText<UTF8> serialNumber = headers.FindFirst(kDeploymentSerialNumberHeader);
  // An empty value leaves the field at its default, while a value that is present but no number
  // sets it to 0.
  if (!serialNumber.IsEmpty()) {
    request.deploymentSerialNumber = ParseUInt32OrDefault(serialNumber, 0);
  }
  request.registrationSignature = headers.FindFirst(kRegisterSignatureHeader);
  request.macList = headers.FindFirst(kRegisterMACListHeader);
  // Of the header values, only the hardware information is URL-decoded; the signature and the MAC
  // list are taken as written.
  request.hardwareInfo = URLDecodeText(headers.FindFirst(kRegisterHardwareInfoHeader));
  // Stricter than the query's flags: only the exact text "1" counts, so "2" gives false here.
  request.hardwareTypeFlag = headers.FindFirst(kRegisterHardwareTypeHeader) == UText<UTF8>("1");
  for (const URLQueryPair& pair : ParseURLQuery(URLInfo(url).Query())) {
    TakeParameter(request, pair.first, pair.second);
  }
  return request;
}

// Type, client version, computer ID and sequence number are written even when zero, so a computer
// without an ID sends Body=0. The other fields appear only when set. MinHops, MaxHops, Root,
// MinRelayVersion and the values read from headers are not part of this query.
CopiedUString<UTF8> BuildForwardedRegistration(const RegistrationRequest& request) {
  URLEncodedData query;
  AppendURLParameter(query, kRequestTypeParameter,
                     request.invalidate ? kInvalidateAndReRegisterMeRequest : kRegisterMe60Request);
  AppendURLParameter(query, kClientVersionParameter, request.clientVersion.ToString());
  AppendNumber<UInt64>(query, kBodyParameter, request.computerID);
  AppendNumber<UInt32>(query, kSequenceNumberParameter, request.sequenceNumber);
  if (request.requiresProxy) {
    AppendURLParameter(query, kRequiresProxyParameter, "1");
  }
  if (request.parentID != 0) {
    AppendNumber<UInt64>(query, kParentIDParameter, request.parentID);
  }
  if (request.maxChildren != 0) {
    AppendNumber<UInt32>(query, kMaxChildrenParameter, request.maxChildren);
  }
  if (request.maxRelayChildren != 0) {
    AppendNumber<UInt32>(query, kMaxRelayChildrenParameter, request.maxRelayChildren);
  }
  if (request.isRelay) {
    AppendURLParameter(query, kIsRelayParameter, "1");
  }
  if (!IsZeroVersion(request.relayVersion)) {
    AppendURLParameter(query, kRelayVersionParameter, request.relayVersion.ToString());
  }
  // Adapters that arrived as AdapterIpv6 also leave under the name AdapterInfo, in the order in
  // which they were taken.
  for (const WakeOnLANAdapterInfo& adapter : request.adapters) {
    // The query writer takes a "%" for the start of an escape already made: the "%" before an
    // IPv6 zone ("fe80::1%12") is escaped here, or the parent would read "%12" as one byte.
    AppendURLParameter(query, kAdapterInfoParameter,
                       ReplaceAll(WakeOnLANAdapterInfo::Format(adapter), "%", "%25"));
  }
  // The text is copied because the query it belongs to ends with this function.
  return CopiedUString<UTF8>(query.Text());
}

// Address and time come from the caller, since the request's own parameters carry neither.
RegistrationEntry ToRegistrationEntry(const RegistrationRequest& request, const IPAddress& address,
                                      Time time) {
  RegistrationEntry entry;
  entry.computerID = request.computerID;
  entry.parentID = request.parentID;
  entry.isRelay = request.isRelay;
  entry.isProxyDevice = request.requiresProxy;
  entry.clientVersion = request.clientVersion;
  entry.relayVersion = request.relayVersion;
  entry.ipAddress = address;
  entry.registrationTime = time;
  // Only the first adapter counts. Without one the entry stays a non-forwarder with no subnet or
  // MAC address, and BindRegistrationColumns then stores those two as NULL.
  if (!request.adapters.empty()) {
    const WakeOnLANAdapterInfo& adapter = request.adapters.front();
    entry.isWakeOnLANForwarder = adapter.isForwarder;
    entry.subnet = adapter.subnet;
    entry.macAddress = adapter.macAddress;
  }
  return entry;
}

// Replaces the whole list, so afterwards the forwarded query and the list's entry describe the
// same single adapter, or none.
void SetAdapter(RegistrationRequest& request, const std::optional<WakeOnLANAdapterInfo>& adapter) {
  request.adapters.clear();
  if (adapter.has_value()) {
    request.adapters.push_back(*adapter);
  }
}

// Gives a copy, which stays valid when SetAdapter later clears the list; the check is needed
// because front() on an empty vector is undefined.
std::optional<WakeOnLANAdapterInfo> FirstAdapter(const RegistrationRequest& request) {
  if (request.adapters.empty()) {
    return std::nullopt;
  }
  return request.adapters.front();
}
