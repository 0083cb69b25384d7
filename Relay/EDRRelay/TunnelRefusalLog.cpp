/*
 * Writes a log line for a refused tunnel the first time its kind and endpoint come up together.
 * The endpoint is first made printable and cut, and this form serves both as the key in the shared
 * memory and as the text of the line. The memory's answer then decides between a full line with
 * reason and remedy, one closing line when the memory is full, and silence.
 */
#include "Relay/EDRRelay/TunnelRefusalLog.h"

#include <exception>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

namespace {

// The endpoint as a line may hold it: printable ASCII, at most kMostEndpointBytes.
std::string Printable(std::string_view endpoint) {
  std::string text;
  for (const char byte : endpoint.substr(0, TunnelRefusalLog::kMostEndpointBytes)) {
    text.push_back(byte >= 0x20 && byte <= 0x7E ? byte : '?');
  }
  return text;
}

// kNotListed, kNotListedNever and kClientNotAllowed do not use the words, so their callers may
// leave them empty; the other kinds put them into the sentence.
std::string Reason(TunnelRefusalLog::Refusal refusal, std::string_view words) {
  const std::string shown(words);
  // There is no default case, so a compiler can warn when a new kind has no text here.
  switch (refusal) {
    case TunnelRefusalLog::Refusal::kNotListed:
      return "the endpoint is not on the connect list; add it to _VYDRelay_EDR_ConnectList if "
             "clients may reach it";
    case TunnelRefusalLog::Refusal::kNotListedOnlyTheLiteral:
      return "the endpoint is not on the connect list, and listing it would not open it: a name "
             "never reaches a local address; if clients may reach " +
             shown + ", list " + shown +
             " as an exact entry of _VYDRelay_EDR_ConnectList and have them ask for it";
    case TunnelRefusalLog::Refusal::kNotListedNever:
      return "the endpoint is this relay's own port, to which the relay never tunnels; listing it "
             "would not open it";
    case TunnelRefusalLog::Refusal::kLocalAddress:
      return "it resolves to " + shown +
             ", a local address, which a name or a suffix entry never reaches; if clients may "
             "reach it, list " +
             shown + " as an exact entry of _VYDRelay_EDR_ConnectList and have them ask for it";
    // The one remedy that takes an entry off the connect list instead of adding or correcting
    // something.
    case TunnelRefusalLog::Refusal::kOwnPort:
      return "it reaches this relay's own port (" + shown +
             "), to which the relay never tunnels; remove the entry that lets it through from "
             "_VYDRelay_EDR_ConnectList";
    case TunnelRefusalLog::Refusal::kParentIsThisRelay:
      return "the parent relay it goes through (__Relay_Control_Server1) reaches this relay itself "
             "(" +
             shown + "); correct that setting, or set _VYDRelay_EDR_DirectConnect to 1";
    case TunnelRefusalLog::Refusal::kClientNotAllowed:
      return "the client may not tunnel (only 127.0.0.1, ::1, registered clients and the "
             "subnets of _VYDRelay_EDR_AllowedClientSubnets may); add its subnet to that setting "
             "if it may tunnel";
    case TunnelRefusalLog::Refusal::kUnresolved:
      return "the endpoint's name does not resolve (" + shown +
             "); correct it in _VYDRelay_EDR_ConnectList or in this machine's name service";
  }
  // Reached only with a value outside the enumeration, since each case above returns.
  return {};
}

}  // namespace

void TunnelRefusalLog::NoteRefusal(Refusal refusal, const IPAddress& client,
                                   std::string_view endpoint, std::string_view words) noexcept {
  try {
    // Cut before the lookup, so a kept key holds at most 256 bytes of endpoint, and endpoints that
    // differ only beyond that count as one.
    std::string shown = Printable(endpoint);
    // The client and the words are not part of the key: a second client refused for the same
    // reason at the same endpoint adds no line, while another reason for that endpoint gets its
    // own.
    switch (said_.Hear({refusal, shown})) {
      case Said::Heard::kFirst:
        LogLine(kCriticalChannel, UText<UTF8>("EDR Relay: refused the tunnel of " +
                                              IPAddress::Format(client).Text().StdString() +
                                              " to " + shown + ": " + Reason(refusal, words)));
        return;
      case Said::Heard::kFirstRefused:
        // Clients that ask for ever new endpoints would write a line each: the rest go unnamed.
        LogLine(kCriticalChannel,
                UText<UTF8>("EDR Relay: refused tunnels to more than " + std::to_string(kKept) +
                            " endpoints: the others are not named"));
        return;
      case Said::Heard::kAgain:
      case Said::Heard::kRefused:
        return;
    }
  } catch (const std::exception&) {
    // A line that cannot be made (no memory) is lost; the refusal stands.
  }
}
