// The Host value (or CONNECT target) of a request that reaches the EDR relay, from any client:
// SplitHostPort never fails and gives ranges of the value (or the default ports); matching it
// against a fixed connect list compares at most the key's length per entry, nothing above the cap,
// and says exact only for an entry's own key and suffix only for "." and a key at the end. Its
// host is a literal address to dial at a local address only through an exact match, and only as
// the address that formats back to the host's own text (no NUL, no short or octal form). What
// listing it would do is judged without failing, and the literal it names instead is one to list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Relay/EDRRelay/ConnectList.h"
#include "Relay/EDRRelay/EDRDialPolicy.h"
#include "Relay/EDRRelay/SplitHostPort.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr const char* kEntries[] = {"a.example", "b.example:8443", "https://svc.example",
                                    "*.corp.example", "[::1]:443"};

const ConnectList& List() {
  static const ConnectList* const list = [] {
    auto* built = new ConnectList;
    for (const char* entry : kEntries) {
      built->Add(entry);
    }
    return built;
  }();
  return *list;
}

std::vector<IPAddress> OneMachineAddress() { return {IPAddress(UText<UTF8>("192.0.2.5"))}; }

bool Within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  UText<UTF8> host;
  UText<UTF8> port = "80";
  SplitHostPort(UText<UTF8>(value), host, port);
  FUZZ_CHECK(Within(host.View(), value));
  FUZZ_CHECK(Within(port.View(), value) || port.View() == "80" || port.View() == "443");

  const ConnectList& list = List();
  const std::string key = ConnectList::KeyOf(UText<UTF8>(value));
  const std::uint64_t before = list.ComparedBytesForTest();
  const ConnectListMatch match = list.MatchHost(UText<UTF8>(value));
  const std::uint64_t compared = list.ComparedBytesForTest() - before;
  if (size > ConnectList::kMaxHostBytes) {
    FUZZ_CHECK(match == ConnectListMatch::kNone && compared == 0);
    return 0;
  }
  FUZZ_CHECK(compared <= std::size(kEntries) * key.size());
  bool exact = false;
  bool suffix = false;
  for (const char* entry : kEntries) {
    const std::string allowed = ConnectList::KeyOf(entry);
    std::string kept;
    for (const char byte : allowed) {
      if (byte != '*') {
        kept.push_back(byte);
      }
    }
    exact = exact || key == kept;
    suffix = suffix || (key.size() > kept.size() && key.ends_with("." + kept));
  }
  FUZZ_CHECK(match != ConnectListMatch::kExact || exact);
  FUZZ_CHECK(match != ConnectListMatch::kSuffix || suffix);
  FUZZ_CHECK(match != ConnectListMatch::kNone || (!exact && !suffix));

  for (const ConnectListMatch kind : {ConnectListMatch::kExact, ConnectListMatch::kSuffix}) {
    const std::optional<IPAddress> literal = EDRDialPolicy::LiteralAddressOf(host.View(), kind);
    if (!literal) {
      continue;
    }
    FUZZ_CHECK(kind == ConnectListMatch::kExact && literal->IsValid());
    FUZZ_CHECK(host.View().find('\0') == std::string_view::npos);
    if (!literal->IsIPv6()) {
      FUZZ_CHECK(IPAddress::Format(*literal).Text().View() == host.View());
    } else {
      FUZZ_CHECK(host.View().front() == '[' && host.View().back() == ']');
      const std::string inner(host.View().substr(1, host.View().size() - 2));
      FUZZ_CHECK(IPAddress::Parse(UText<UTF8>(inner)) == *literal);
    }
  }

  UInt64 number = 0;
  if (ParseDecimal(port, number) == NumeralStatus::kValid && number > 0 && number <= 65535) {
    const EDRDialPolicy policy(std::nullopt, {52311}, &OneMachineAddress);
    const EDRDialPolicy::Listing listing =
        policy.ListingOf(host.View(), static_cast<std::uint16_t>(number));
    if (listing.outcome != EDRDialPolicy::Listing::Outcome::kOnlyTheLiteral) {
      FUZZ_CHECK(listing.literal.empty());
      return 0;
    }
    const std::string suffix = ":" + std::to_string(number);
    FUZZ_CHECK(listing.literal.ends_with(suffix));
    const std::string address = listing.literal.substr(0, listing.literal.size() - suffix.size());
    FUZZ_CHECK(EDRDialPolicy::LiteralAddressOf(address, ConnectListMatch::kExact).has_value());
  }
  return 0;
}
