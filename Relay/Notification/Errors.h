#pragma once
#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Failures of client notifications. Reading a notification also passes on the failures of what it
// uses: URLParameterNotFound and the number parsers' NotANumeral and NumeralTooLarge for a request,
// the JSON accessors' JSONTypeMismatch, NoSuchJSONValue and NumeralTooLarge, the subnet parser's
// NotAnIPSubnet, SubnetPrefixLengthTooLarge and NonCanonicalSubnetAddress.

// A command name that no client command has (a request's "Body"), or a command number without a
// name asked for its name (23, the fast query, included). No data; the message is the class name.
class UnknownClientCommand : public NonDumpableDebuggableException {};

// A notification datagram could not be sent: no socket could be opened, the send failed or sent
// fewer bytes than built. Message "Error: socket operation failed."; the details are logged first.
class UDPSocketError : public NonDumpableExceptionPL {
 public:
  UDPSocketError() : NonDumpableExceptionPL(UText<UTF8>("Error: socket operation failed.")) {}
};

// DispatchQuery in notification mode 0 ("BroadcastPings" 0), which refuses queries: message
// "Queries cannot be issued because Broadcast Pings are disabled".
class BroadcastPingsDisabled : public NonDumpableExceptionPL {
 public:
  BroadcastPingsDisabled()
      : NonDumpableExceptionPL(
            UText<UTF8>("Queries cannot be issued because Broadcast Pings are disabled")) {}
};

// The JSON bodies being read hold the whole of their budget (JSONBodyBudget.h): this body is
// refused for now, as a busy server refuses. No data; the message is the class name.
class JSONBodyBudgetSpent : public NonDumpableDebuggableException, public ShareRefusal {};
