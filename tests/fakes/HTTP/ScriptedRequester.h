#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "tests/fakes/FakeClock.h"

// A requester whose transport is a script, not a connection: it reads the request body in pieces
// of `uploadPiece` bytes, moving the fake clock by `uploadPause` before each, then, after
// `answerPause` (the server at work), answers 200 "OK" with the body pieces of `answer`, moving the
// clock by each piece's pause before it. Everything it
// delivers passes the requester's seam, so a test sees the bounds that every requester keeps.
// Ownership: the clock is borrowed and must be the process's (ScopedClock). Threads: one at a time.
class ScriptedRequester : public HTTPRequester {
 public:
  struct Piece {
    std::int64_t pause = 0;
    std::string bytes;
  };

  explicit ScriptedRequester(FakeClock& clock) : clock_(clock) {}

  std::size_t uploadPiece = 1024;
  std::int64_t uploadPause = 0;
  std::int64_t answerPause = 0;
  std::vector<Piece> answer;
  // The body the transport read.
  std::string uploaded;

 protected:
  void Transport(UText<UTF8>, CopiedUString<UTF8>, BoundedAnswer& receiver, std::uint64_t,
                 const HTTPHeaderMap&, Interruptor*, bool, bool,
                 const HTTPRequestOptions&) override {
    DataReader& body = receiver.RequestBody();
    std::string piece(uploadPiece, '\0');
    while (!body.AtEnd()) {
      clock_.Advance(uploadPause);
      MutableByteRange range(piece.data(), piece.data() + piece.size());
      body.ReadSome(range);
      uploaded.append(piece.data(), range.position);
    }
    clock_.Advance(answerPause);
    receiver.Status(200, "OK");
    receiver.EndHeader();
    DataReceiver& into = receiver.Body();
    into.Begin();
    for (const Piece& next : answer) {
      clock_.Advance(next.pause);
      into.Write(next.bytes.data(), next.bytes.data() + next.bytes.size());
    }
    into.End();
    receiver.End();
  }

 private:
  FakeClock& clock_;
};
