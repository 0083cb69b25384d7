#include "Relay/ClientRegister/RegistrationRequest.h"

#include "Relay/ClientRegister/RegistrationKeywords.h"
#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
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

template <class T>
void AppendNumber(URLEncodedData& query, UText<UTF8> name, T value) {
  AppendURLParameter(query, name, FormatDecimal<T>(value).Text());
}

}  // namespace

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
  for (const WakeOnLANAdapterInfo& adapter : request.adapters) {
    // The query writer takes a "%" for the start of an escape already made: the "%" before an
    // IPv6 zone ("fe80::1%12") is escaped here, or the parent would read "%12" as one byte.
    AppendURLParameter(query, kAdapterInfoParameter,
                       ReplaceAll(WakeOnLANAdapterInfo::Format(adapter), "%", "%25"));
  }
  return CopiedUString<UTF8>(query.Text());
}

RegistrationEntry ToRegistrationEntry(const RegistrationRequest& request, const IPAddress& address,
                                      Time time) {
  RegistrationEntry entry;
  entry.computerID = request.computerID;
  entry.parentID = request.parentID;
  entry.isRelay = request.isRelay;
  entry.isProxyDevice = request.requiresProxy;
  entry.hardwareTypeFlag = request.hardwareTypeFlag;
  entry.clientVersion = request.clientVersion;
  entry.relayVersion = request.relayVersion;
  entry.sequenceNumber = request.sequenceNumber;
  entry.ipAddress = address;
  entry.registrationTime = time;
  if (!request.adapters.empty()) {
    const WakeOnLANAdapterInfo& adapter = request.adapters.front();
    entry.isWakeOnLANForwarder = adapter.isForwarder;
    entry.subnet = adapter.subnet;
    entry.macAddress = adapter.macAddress;
  }
  if (!request.macList.IsEmpty()) {
    entry.macList = request.macList;
  }
  if (!request.hardwareInfo.IsEmpty()) {
    entry.hardwareInfo = request.hardwareInfo;
  }
  return entry;
}

void SetAdapter(RegistrationRequest& request, const std::optional<WakeOnLANAdapterInfo>& adapter) {
  request.adapters.clear();
  if (adapter.has_value()) {
    request.adapters.push_back(*adapter);
  }
}

std::optional<WakeOnLANAdapterInfo> FirstAdapter(const RegistrationRequest& request) {
  if (request.adapters.empty()) {
    return std::nullopt;
  }
  return request.adapters.front();
}
