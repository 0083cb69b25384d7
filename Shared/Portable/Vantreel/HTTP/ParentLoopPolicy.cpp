#include "Shared/Portable/Vantreel/HTTP/ParentLoopPolicy.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>
#include <map>
#include <optional>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/ListeningEndpoints.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

// Decisions kept at once: the parents of the roads and a few download hosts.
constexpr std::size_t kKeptDecisions = 32;
// Values whose line is remembered: a few for each parent setting.
constexpr std::size_t kKeptValues = 4 * std::size(kParentURLSettings);

std::string Key(const std::string& host, std::uint16_t port) {
  return host + " " + std::to_string(port);
}

// The URL's path, empty when it has none or cannot be read.
std::string PathOf(UText<UTF8> url) {
  try {
    const URLInfo parsed(url);
    return parsed.HasPath() ? parsed.Path().StdString() : std::string();
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace

ParentLoopPolicy::ParentLoopPolicy(const ListeningEndpoints* endpoints, Resolver resolve)
    : endpoints_(endpoints),
      resolve_(resolve != nullptr ? resolve : &HostAddresses),
      said_(kKeptValues) {}

bool ParentLoopPolicy::HostAndPort(UText<UTF8> url, std::string& host, std::uint16_t& port) {
  try {
    const URLInfo parsed(url);
    if (!parsed.HasScheme() || !parsed.HasAuthority()) {
      return false;
    }
    std::string name = parsed.Host().StdString();
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
      name = name.substr(0, name.find('%'));
    }
    if (name.empty()) {
      return false;
    }
    std::int64_t number = 0;
    if (parsed.HasPort()) {
      number = parsed.Port();
    } else if (TextEqualsIgnoringCase(parsed.Scheme(), "http")) {
      number = 80;
    } else if (TextEqualsIgnoringCase(parsed.Scheme(), "https")) {
      number = 443;
    }
    if (number <= 0 || number > 65535) {
      return false;
    }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    host = std::move(name);
    port = static_cast<std::uint16_t>(number);
    return true;
  } catch (const std::exception&) {
    // An unreadable port: the request fails on its own.
    return false;
  }
}

bool ParentLoopPolicy::NamesThisRelay(const std::string& host, std::uint16_t port) {
  const std::string key = Key(host, port);
  const std::uint64_t version = endpoints_->Version();
  {
    const auto state = state_.Lock();
    if (state->endpointsVersion == version) {
      for (const Decision& decision : state->decisions) {
        if (decision.key == key) {
          return decision.namesThisRelay;
        }
      }
    }
  }
  bool namesThisRelay = false;
  for (const IPAddress& address : resolve_(UText<UTF8>(host))) {
    namesThisRelay = namesThisRelay || endpoints_->Reaches(address, port);
  }
  {
    const auto state = state_.Lock();
    if (state->endpointsVersion != version) {
      state->decisions.clear();
      state->endpointsVersion = version;
    }
    if (state->decisions.size() >= kKeptDecisions) {
      state->decisions.erase(state->decisions.begin());
    }
    state->decisions.push_back({key, namesThisRelay});
  }
  if (!namesThisRelay) {
    ForgetChangedSettings();
  }
  return namesThisRelay;
}

void ParentLoopPolicy::ForgetChangedSettings() {
  if (said_.IsEmpty()) {
    return;  // nothing said, so no setting to read again
  }
  std::map<std::string, std::string> current;
  for (const ParentURLSetting& setting : kParentURLSettings) {
    current[setting.Name().Text().StdString()] = setting.Read().Text().StdString();
  }
  said_.ForgetIf([&current](const SaidSetting& said) {
    const auto found = current.find(said.first);
    return found == current.end() || found->second != said.second;
  });
}

std::optional<ParentLoopPolicy::SettingValue> ParentLoopPolicy::RoadOf(UText<UTF8> url) {
  std::string host;
  std::uint16_t port = 0;
  if (!HostAndPort(url, host, port)) {
    return std::nullopt;
  }
  const std::string path = PathOf(url);
  std::optional<SettingValue> road;
  bool prefixed = false;
  std::size_t longest = 0;
  for (const ParentURLSetting& setting : kParentURLSettings) {
    CopiedUString<UTF8> value = setting.Read();
    std::string settingHost;
    std::uint16_t settingPort = 0;
    if (!HostAndPort(value.Text(), settingHost, settingPort) || settingHost != host ||
        settingPort != port) {
      continue;
    }
    std::string settingPath = PathOf(value.Text());
    if (!setting.otherRoadPath.IsEmpty() && path.starts_with(setting.otherRoadPath.StdString())) {
      settingPath = setting.otherRoadPath.StdString();
    }
    const bool prefix = path.starts_with(settingPath);
    // Of settings whose paths begin the request's equally, the later: the parent server, last,
    // is the road of every request that no other setting's path claims (a download beside an
    // upload host naming the same parent).
    if (!road.has_value() || (prefix && (!prefixed || settingPath.size() >= longest))) {
      road = SettingValue{&setting, std::move(value)};
      prefixed = prefix;
      longest = settingPath.size();
    }
  }
  return road;
}

void ParentLoopPolicy::CheckParentURL(UText<UTF8> url) {
  std::string host;
  std::uint16_t port = 0;
  if (endpoints_ == nullptr || !HostAndPort(url, host, port) || !NamesThisRelay(host, port)) {
    return;
  }
  const std::optional<SettingValue> road = RoadOf(url);
  if (!road.has_value()) {
    return;
  }
  const CopiedUString<UTF8> name = road->setting->Name();
  const CopiedUString<UTF8> shown = URLWithoutUserInfo(road->value.Text());
  const bool first = said_.First({name.Text().StdString(), road->value.Text().StdString()});
  const ParentURLNamesThisRelay refusal(name.Text(), shown.Text());
  if (first) {
    LogLine(kCriticalChannel, refusal.Message());
  }
  throw refusal;
}
