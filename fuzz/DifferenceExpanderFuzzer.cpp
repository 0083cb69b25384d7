// Difference streams that rebuild changed site files from their previous version: the stream
// parser (DifferenceMaker) fed in blocks of a size the input chooses, into the expander over a base
// file. The file rebuilt is exactly what the stream's inserts, skips and copies describe, and the
// calls do not depend on how the stream was cut. The input is a byte (block size) and the stream.
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Formats/DifferenceExpander.h"
#include "Shared/Portable/Vantreel/Formats/DifferenceMaker.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The base: more than two copy buffers of bytes that differ from their neighbours.
struct Base {
  std::string bytes;
  std::unique_ptr<WindowsPlatform::FileReadingPath> file;
};

const Base& TheBase() {
  static const Base base = [] {
    std::string bytes(2 * DifferenceExpander::kCopyBufferBytes + 4000, '\0');
    std::uint32_t state = 1;
    for (char& byte : bytes) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<char>(state >> 16);
    }
    const std::string path = FuzzScratchDirectory() + "/base";
    WriteFuzzFile(path, bytes);
    return Base{bytes, std::make_unique<WindowsPlatform::FileReadingPath>(FileLocation(path))};
  }();
  return base;
}

// Passes every call on to the expander and builds, beside it, the output the calls describe, and a
// record of the calls with neighbouring inserts joined.
class CheckedExpander : public DifferenceReceiver {
 public:
  CheckedExpander(DifferenceExpander& expander, const std::string& base)
      : expander_(expander), base_(base) {}

  std::string expected;
  std::vector<std::string> calls;

  void Begin() override { expander_.Begin(); }
  void Literal(const char* begin, const char* end) override {
    expected.append(begin, end);
    if (calls.empty() || calls.back().front() != 'L') {
      calls.emplace_back("L");
    }
    calls.back().append(begin, end);
    expander_.Literal(begin, end);
  }
  void Skip(std::uint32_t count) override {
    position_ += count;
    calls.push_back("S" + std::to_string(count));
    expander_.Skip(count);
  }
  void Copy(std::uint32_t count) override {
    calls.push_back("C" + std::to_string(count));
    const bool pastTheEnd = count != 0 && position_ + count > base_.size();
    if (count != 0 && !pastTheEnd) {
      expected.append(base_, position_, count);
    }
    position_ += count;
    try {
      expander_.Copy(count);
    } catch (const NoMoreData&) {
      FUZZ_CHECK(pastTheEnd);
      throw;
    }
    FUZZ_CHECK(!pastTheEnd);
  }
  void End() override { expander_.End(); }

 private:
  DifferenceExpander& expander_;
  const std::string& base_;
  std::uint64_t position_ = 0;
};

// Runs the stream through a maker in blocks; false when it failed.
bool Expand(std::string_view stream, std::size_t block, std::string& output,
            std::vector<std::string>& calls) {
  const Base& base = TheBase();
  FileReader reader(*base.file, 0);
  StringReceiver sink(output);
  DifferenceExpander expander(reader, sink);
  CheckedExpander checked(expander, base.bytes);
  DifferenceMaker maker(checked);
  const bool expanded = FuzzExpecting<IllFormedDifferenceData, NoMoreData>([&] {
    maker.Begin();
    for (std::size_t at = 0; at < stream.size(); at += block) {
      const std::string_view piece = stream.substr(at, block);
      maker.Write(piece.data(), piece.data() + piece.size());
    }
    maker.End();
  });
  // After a failure the output is partial and discarded.
  FUZZ_CHECK(!expanded || output == checked.expected);
  calls = checked.calls;
  return expanded;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheBase();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t block = input.TakeByte() % 16 + 1;
  const std::string_view stream = input.Rest();
  std::string whole, pieces;
  std::vector<std::string> wholeCalls, piecesCalls;
  const bool wholeExpanded = Expand(stream, stream.size() + 1, whole, wholeCalls);
  const bool piecesExpanded = Expand(stream, block, pieces, piecesCalls);
  FUZZ_CHECK(wholeExpanded == piecesExpanded);
  FUZZ_CHECK(wholeCalls == piecesCalls);
  return 0;
}
