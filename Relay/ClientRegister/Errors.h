#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// Failures of the registration model. The parsers and the registration list also pass on the
// failures of what they use: the address, subnet, MAC and number parsers of Values/, the file
// errors of Files/, SQLite::Error and the settings' failures.

// A wake-on-LAN adapter text of the wrong shape: too short or too long for its form, no "_" or "^"
// after the MAC address, a missing "_", or a forwarder flag other than "1" or "0". No data; the
// message is the class name.
class NotAWakeOnLANAdapterInfo : public NonDumpableDebuggableException {};

// A computer new to the registration list that its bound refuses (RelayRegistrationList::Register):
// at the bound, or near it from a network that would bring more than another. The message
// is the reason the client is told.
class RegistrationRefused : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};

// A replication server ID that the list does not hold. Message "ReplicationServerList Error: ID Not
// Found".
class ReplicationServerNotFound : public ExceptionPL {
 public:
  ReplicationServerNotFound()
      : ExceptionPL(UText<UTF8>("ReplicationServerList Error: ID Not Found")) {}
};
