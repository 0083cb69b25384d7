#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/Data/DataFilter.h"

struct z_stream_s;

// A DataFilter over one zlib stream (RFC 1950 wrapper around deflate): it compresses at the default
// level (15 window bits, memory level 8, default strategy) or decompresses, by the kind fixed at
// construction. A filter serves one stream and is never reset; make a new one per stream.
// Compression: Filter takes every byte and may hold output back; Flush writes the rest of the
// stream and its trailer; IsFlushed is true once the trailer is out. Input after that is a fault of
// the caller (ZlibError).
// Decompression: IsFlushed is true once zlib met the end of the stream. Bytes given after that
// end are consumed and dropped, so a DataFilterer never loops over them (HasDroppedBytes tells that
// some were). Flush is called only when
// no input is left: the stream has then ended (IsFlushed), or it was cut short and Flush raises
// ZlibError.
// Failures: ZlibInitError at construction; ZlibError for data zlib refuses (corrupt data, a
// preset dictionary, a stream cut short at Flush).
// Ownership: the ranges are borrowed; the zlib state is allocated once at construction and freed
// by the destructor. Threads: one thread at a time.
class ZlibFilter : public DataFilter {
 public:
  enum class Kind : std::uint32_t { kCompress = 0, kDecompress = 1 };

  explicit ZlibFilter(Kind kind);
  ~ZlibFilter() override;
  ZlibFilter(const ZlibFilter&) = delete;
  ZlibFilter& operator=(const ZlibFilter&) = delete;

  void Filter(ConstByteRange& input, MutableByteRange& output) override;
  bool IsFlushed() const override;
  void Flush(MutableByteRange& output) override;

  Kind FilterKind() const noexcept { return kind_; }
  // True once a decompressor was given bytes after the end of its stream.
  bool HasDroppedBytes() const noexcept { return droppedBytes_; }

 private:
  // Hands zlib the ranges, calls deflate or inflate with `flush` and advances the ranges past what
  // zlib consumed and produced. Returns zlib's result.
  int Run(ConstByteRange& input, MutableByteRange& output, int flush);

  Kind kind_;
  std::int32_t lastResult_ = 0;
  bool droppedBytes_ = false;
  std::unique_ptr<z_stream_s> stream_;
};

// The compressing filter.
class ZlibCompressor : public ZlibFilter {
 public:
  ZlibCompressor() : ZlibFilter(Kind::kCompress) {}
};

// The decompressing filter.
class ZlibDecompressor : public ZlibFilter {
 public:
  ZlibDecompressor() : ZlibFilter(Kind::kDecompress) {}
};

// The bytes [begin, end) as one complete zlib stream (a ZlibCompressor through FilterToString): the
// body of a request sent with "Content-Encoding" "deflate".
std::string FilterBuffer(const char* begin, const char* end);
