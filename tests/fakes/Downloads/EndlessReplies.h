#pragma once
#include <string>

#include "tests/fakes/HTTP/FakeParentServer.h"

// A reply whose body never ends, as a hostile parent or download source sends one: the status
// line and fields given (each ended by CR LF), then "Transfer-Encoding: chunked" and 64 KiB
// chunks, or "Connection: close" and 64 KiB blocks, until the client goes.
inline FakeReply EndlessReply(const std::string& statusAndFields, bool chunked) {
  const std::string block(64 * 1024, 'e');
  FakeReply reply;
  reply.bytes = statusAndFields +
                (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n");
  reply.endless = chunked ? "10000\r\n" + block + "\r\n" : block;
  return reply;
}
