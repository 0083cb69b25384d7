#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Holds/Errors.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Failures of the HTTP server. Its sockets raise the socket family of Platform/Errors.h
// (SocketAddrInUse for a taken port, SocketClosedError for a peer that closed, SocketError with its
// errno) and the TLS classes of OpenSSL/Errors.h (SSL_accept_Failed, SSL_read_Failed,
// SSL_write_Failed); the settings record never fails on settings; the UDP socket answers with
// results instead. A body over the body size limit raises HTTPBodySizeLimitReached (HTTP/Errors.h);
// a parameter with several values read as one raises MoreThanOneURLValue (HTTP/Errors.h).

// A request head the server refuses, with the status it answers by an error page before it closes
// the connection: 400 (a request line other than three words, a header line without a token name
// and ":", two "Host" fields, differing or malformed "Content-Length" values, a path that cannot be
// normalised, a "Host" that is no host), 414 (a request line longer than MaxRequestLineLength), 431
// (a header line longer than it; HTTPServer answers a head over the header size limit so too), 501
// (a method other than GET, HEAD, POST, PUT, DELETE and CONNECT, a "Transfer-Encoding" field), 505
// (a version other than HTTP/1.0 and HTTP/1.1). HTTPRequestHeadParser.h has the whole list.
class HTTPRequestError : public NonDumpableDebuggableException {
 public:
  explicit HTTPRequestError(std::int32_t status) noexcept : status_(status) {}
  std::int32_t Status() const noexcept { return status_; }

 private:
  std::int32_t status_;
};

// ClientWriter::Write when the client connection refused the bytes.
class WriteClientError : public NonDumpableDebuggableException {};

// CGIParameterMgr::Find, Get and the number reads of a name the request does not have:
// "Parameter "{param}" not found."
class URLParameterNotFound : public NonDumpableExceptionPL {
 public:
  explicit URLParameterNotFound(UText<UTF8> name);
};

// A URL-encoded query or form body with a CR or LF inside (one CR LF at the very end of a body is
// allowed): "Tried to load invalid parameters into a CGIParameterMgr."
class InvalidParameterString : public NonDumpableExceptionPL {
 public:
  InvalidParameterString();
};

// A plug-in's request interface when the server is stopping: every read, write, flush and
// accessor that checks for the stop raises it, and the handler unwinds without answering further.
class HTTPPlugInAbortException : public NonDumpableDebuggableException {};

// A plug-in's request when the plug-in's ledger of threads took its thread back for a request of
// another address (HoldLedger.h): raised at its next read of the body, and answered 503 "Server too
// busy" as a refusal of a thread is, whatever the plug-in (FailureAnswerTable.h).
class ThreadTakenBack : public HoldEnded {};

// A plug-in's request when the server's connection table took its connection's place back for a
// newcomer of a network that held less (HTTPServer.h): raised at its next read of the body, and
// answered 503 "Server too busy" as a request refused for the server's load is, whatever the
// plug-in (FailureAnswerTable.h); the connection then closes.
class PlaceTakenBack : public HoldEnded {};

// A plug-in's request when the server's memory budget took back what its head holds for a request
// of a network that held less (HeadMemoryLedger.h): raised at its next read of the body, and
// answered 503 "Server too busy" as a request refused for the server's load is, whatever the
// plug-in (FailureAnswerTable.h).
class MemoryTakenBack : public HoldEnded {};

// A plug-in's request interface when its client made no progress (no body bytes read, no output
// buffer written out) for longer than the request's time-out, 60 s unless the handler set another,
// or sent its body or took its answer below the least rate (LeastRateWindow.h). Answered 408
// "Request Timeout" while no answer began (FailureAnswerTable.h).
class HTTPPlugInTimeoutException : public NonDumpableDebuggableException {};

// StartHTTPServer when the bind address list names no address at all: the list is read once, so
// trying again cannot help. The message is the sentence that says so and what to do:
// "_VYDRelay_HTTPServer_BindAddressList ("{list}") names no address to listen on: correct it, or
// empty it to listen on every address."
class NoAddressToListenOn : public NonDumpableExceptionPL {
 public:
  using NonDumpableExceptionPL::NonDumpableExceptionPL;
};

// The HTTP server was built without a listening socket (none could be opened before the stop).
class HTTPServerInitalizationError : public NonDumpableDebuggableException {};

// PlugInRegistry::Register of a null plug-in: "Null pointer in 'push_back()'".
class NullPlugInError : public ExceptionPL {
 public:
  NullPlugInError();
};

// ParseRangeHeader: a "Range" value whose first position is above its last ("bytes=9-3").
class InvalidRange : public NonDumpableDebuggableException {};
