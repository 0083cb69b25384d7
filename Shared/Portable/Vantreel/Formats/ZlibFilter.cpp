#define ZLIB_CONST
#include "Shared/Portable/Vantreel/Formats/ZlibFilter.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"

namespace {

// zlib counts in uInt: a longer range is offered in parts.
uInt ZlibLength(std::size_t length) {
  return static_cast<uInt>(std::min<std::size_t>(length, std::numeric_limits<uInt>::max()));
}

}  // namespace

ZlibFilter::ZlibFilter(Kind kind) : kind_(kind), stream_(std::make_unique<z_stream_s>()) {
  const int result = kind_ == Kind::kCompress ? deflateInit(stream_.get(), Z_DEFAULT_COMPRESSION)
                                              : inflateInit(stream_.get());
  if (result != Z_OK) {
    throw ZlibInitError();
  }
}

ZlibFilter::~ZlibFilter() {
  if (kind_ == Kind::kCompress) {
    deflateEnd(stream_.get());
  } else {
    inflateEnd(stream_.get());
  }
}

int ZlibFilter::Run(ConstByteRange& input, MutableByteRange& output, int flush) {
  z_stream_s& stream = *stream_;
  const uInt inputLength = ZlibLength(input.Length());
  const uInt outputLength = ZlibLength(output.Length());
  stream.next_in = reinterpret_cast<const Bytef*>(input.begin);
  stream.avail_in = inputLength;
  stream.next_out = reinterpret_cast<Bytef*>(output.position);
  stream.avail_out = outputLength;
  const int result = kind_ == Kind::kCompress ? deflate(&stream, flush) : inflate(&stream, flush);
  if (inputLength != 0) {
    input.begin += inputLength - stream.avail_in;
  }
  if (outputLength != 0) {
    output.position += outputLength - stream.avail_out;
  }
  stream.next_in = nullptr;
  stream.avail_in = 0;
  return result;
}

void ZlibFilter::Filter(ConstByteRange& input, MutableByteRange& output) {
  if (kind_ == Kind::kDecompress && IsFlushed()) {
    droppedBytes_ = droppedBytes_ || !input.IsEmpty();
    input.begin = input.end;
    return;
  }
  // Without input a compressor has nothing to do, and without room neither kind can move.
  if ((kind_ == Kind::kCompress && input.IsEmpty()) || output.IsFull()) {
    return;
  }
  const bool hadInput = !input.IsEmpty();
  const int result = Run(input, output, Z_NO_FLUSH);
  if (result == Z_OK || result == Z_STREAM_END) {
    lastResult_ = result;
  } else if (!(result == Z_BUF_ERROR && !hadInput)) {
    // Z_BUF_ERROR without input only says that a decompressor holds no pending output.
    throw ZlibError();
  }
  if (kind_ == Kind::kDecompress && IsFlushed()) {
    droppedBytes_ = droppedBytes_ || !input.IsEmpty();
    input.begin = input.end;
  }
}

bool ZlibFilter::IsFlushed() const { return lastResult_ == Z_STREAM_END; }

void ZlibFilter::Flush(MutableByteRange& output) {
  if (IsFlushed() || output.IsFull()) {
    return;
  }
  ConstByteRange none;
  const int result = Run(none, output, Z_FINISH);
  if (result != Z_OK && result != Z_STREAM_END) {
    // For inflate this is the stream cut short: every byte given was used and its end is missing.
    throw ZlibError();
  }
  lastResult_ = result;
}

std::string FilterBuffer(const char* begin, const char* end) {
  ZlibCompressor compressor;
  return FilterToString(UText<UTF8>(begin, end), compressor);
}
