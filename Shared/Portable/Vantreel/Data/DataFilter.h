#pragma once
#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A DataFilter is a stateful byte transformation (hex, Base64, URL encoding, zlib, case mapping).
// A DataFilterer makes it one stage of a receiver pipeline. The base class is the plain copy.
// Rules every filter keeps: Filter consumes at least one input byte or produces at least one output
// byte whenever it has input and output room; Flush makes progress until IsFlushed holds; output
// bytes are written only where there is room (FixedBufferWriter::PutByte raises DataOverflow
// otherwise). A filter is not reset by its stage's Begin: whoever reuses one resets it.
// Ownership: holds only its own stream state; the ranges it is given are borrowed.
// Threads: none of its own; the thread that drives the pipeline calls it.
class DataFilter {
 public:
  virtual ~DataFilter() = default;

  // Consumes "input" into "output", advancing both, and returns when the input is used up or the
  // output is full, keeping partial state (half a hex pair) for the next call. Throws the
  // subclass's format error (InvalidHexDigit). The base copies min(input, room) bytes unchanged.
  virtual void Filter(ConstByteRange& input, MutableByteRange& output);
  // True when no state is left that would still produce output. Base: true.
  virtual bool IsFlushed() const { return true; }
  // Writes as much of the remaining state as fits and advances the output; called while IsFlushed
  // is false. Base: nothing.
  virtual void Flush(MutableByteRange& output);

  // One Filter call over the whole input, when it is not empty. Input left over when the output
  // fills is dropped, so the caller gives an output range large enough for the whole result.
  void FilterRange(UText<UTF8> input, MutableByteRange& output);
};
