#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The receiver of a masthead's header set. Reset comes at the start of every masthead message
// (a masthead signed twice is begun again by its inner message); Receiver gives the receiver of
// one header's value (the name lower-cased), valid until the next call. Threads: the reader's.
class MastheadHeaderReceiver {
 public:
  virtual ~MastheadHeaderReceiver() = default;
  virtual void Reset() = 0;
  virtual DataReceiver& Receiver(UText<UTF8> name) = 0;
};
