#pragma once
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmSet.h"

// A multipart/signed message taken apart: Begin, Content for the first part (the signed content)
// with the digest algorithms its "micalg" parameter names, Signature for each later part, End.
// Each returned receiver gets its part's lines framed by Begin and End, with the offsets of the
// message's stream. Defaults: Begin and End do nothing, Content (dropping the set) and Signature
// return the ignoring receiver. Ownership: the returned receivers belong to the receiver and are
// used until their End. Threads: one at a time.
class MultipartSignedReceiver {
 public:
  virtual ~MultipartSignedReceiver() = default;

  virtual void Begin() {}
  virtual LineReceiver& Content(HashAlgorithmSet algorithms);
  virtual LineReceiver& Signature();
  virtual void End() {}
};
