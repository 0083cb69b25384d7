#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Takes the header fields of a file list: Begin for each list, then for each field Header with the
// lower-cased name, into whose receiver the value is written as one stream.
// Ownership: the receivers returned belong to this object and are valid until its next call.
// Threads: one at a time.
class FileListHeaderReceiver {
 public:
  virtual ~FileListHeaderReceiver() = default;
  virtual void Begin() = 0;
  virtual DataReceiver& Header(UText<UTF8> name) = 0;
};
