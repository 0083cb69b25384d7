// The server's judgement of what a newcomer has sent so far, made on the bytes peeked before it
// has a place (AcceptedSocket::HoldsRequest, AwaitsBody): a newcomer judged to have sent its
// request may end another's work and takes a place among those that wait, before those whose head
// awaits its body, so the judgement must agree with the head reader that reads the request once
// the newcomer is in. Never fails. Whatever the bytes: more of them never make a request a part
// again; a plain head the reader finds whole is a request; and what is judged a request short of
// the room is a head the reader is done with (whole, or refused and answered at once), so that no
// run of empty lines or other bytes short of a head counts as one. A head that awaits its body is
// a request; one the reader finds whole awaits its body exactly when it declares one and nothing
// came after it. The input is a byte for the room (16 bytes per step, 0 for the server's 64 KiB),
// a byte for where an earlier peek cut the bytes, then the bytes.
#include <cstdint>
#include <string_view>

#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestHeadParser.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "fuzz/FuzzSupport.h"

namespace {

// What the head reader makes of the bytes, with the server's own line limit.
struct HeadReading {
  bool complete = false;
  bool done = false;
  // Whole: it declares a body, and nothing came after it.
  bool awaitsBody = false;
};

HeadReading ReadHead(std::string_view bytes) {
  // The server's line limit as it stands unless set (HTTPServerConfiguration).
  constexpr std::uint32_t kMaxLineBytes = 262144;
  HTTPRequestParameters request{AcceptedSocket()};
  HTTPRequestHeadParser parser(request, kMaxLineBytes);
  // Every refusal ends the head: the server answers it at once.
  FuzzExpecting<HTTPRequestError, ExceptionPL, RequiredValueWouldOverflow>(
      [&] { parser.Feed(ConstByteRange(bytes.data(), bytes.data() + bytes.size())); });
  return {parser.IsComplete(), parser.IsDone(),
          parser.IsComplete() && request.DeclaredBodyBytes() != 0 &&
              parser.HeadEndOffset() == bytes.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t roomStep = input.TakeByte();
  const std::size_t room = roomStep == 0 ? HTTPServer::kReadRoomBytes : roomStep * 16u;
  const std::uint8_t cut = input.TakeByte();
  std::string_view bytes = input.Rest();
  if (bytes.empty()) {
    return 0;
  }
  // A peek gives the room's worth at most.
  bytes = bytes.substr(0, room);
  const bool request = AcceptedSocket::HoldsRequest(bytes, room);

  const std::string_view earlier = bytes.substr(0, 1 + (bytes.size() - 1) * cut / 255);
  FUZZ_CHECK(!AcceptedSocket::HoldsRequest(earlier, room) || request);

  const bool awaits = AcceptedSocket::AwaitsBody(bytes);
  FUZZ_CHECK(!awaits || AcceptedSocket::HoldsRequest(bytes, HTTPServer::kReadRoomBytes));
  if (bytes.size() < room && bytes[0] != 0x16) {
    const HeadReading head = ReadHead(bytes);
    FUZZ_CHECK(!head.complete || request);
    FUZZ_CHECK(!request || head.done);
    FUZZ_CHECK(!head.complete || awaits == head.awaitsBody);
  }
  if (request && bytes.size() < room && bytes[0] == 0x16) {
    FUZZ_CHECK(bytes.size() >= 5);
  }
  return 0;
}
