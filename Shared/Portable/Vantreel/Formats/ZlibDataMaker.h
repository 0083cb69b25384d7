#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"

// A receiver stage that compresses or decompresses the stream on its way to the next receiver,
// through a ZlibFilter of its own (kind fixed at construction) and a 1,024-byte stack buffer per
// pass. Begin begins the next receiver; each block goes through the filter, one Write per pass that
// produced bytes; End flushes the filter until the zlib stream is complete, then ends the next
// receiver. When decompressing, the bytes after the end of the zlib stream are dropped.
// Serves one stream (the filter is never reset).
// Failures: ZlibError for a corrupt stream, or at End for one cut short; failures of the next
// receiver pass through. Ownership: the next receiver is borrowed, attached before Begin, and must
// outlive the stage. Threads: one thread at a time.
class ZlibDataMaker : public DataReceiver {
 public:
  explicit ZlibDataMaker(ZlibFilter::Kind kind) : filter_(kind) {}

  void Attach(DataReceiver& next) noexcept { next_ = &next; }

  void Begin() override;
  void Write(const char* begin, const char* end) override;
  void End() override;

 private:
  ZlibFilter filter_;
  DataReceiver* next_ = nullptr;
};

// The compressing stage.
class ZlibCompressingDataMaker : public ZlibDataMaker {
 public:
  ZlibCompressingDataMaker() : ZlibDataMaker(ZlibFilter::Kind::kCompress) {}
};

// The decompressing stage.
class ZlibDecompressingDataMaker : public ZlibDataMaker {
 public:
  ZlibDecompressingDataMaker() : ZlibDataMaker(ZlibFilter::Kind::kDecompress) {}
};
