/*
 * Walks a text file as pieces of bytes and the line breaks behind them, in the file's own
 * encoding, inside a fixed buffer that the caller lends. The constructor settles the encoding from
 * a byte order mark or the default label, encodes CR and LF in it and delivers the first piece;
 * each Next runs Produce again. Produce searches from scan_, refills through Compact when the
 * buffered bytes cannot decide, and publishes through SetPiece. A line longer than the buffer
 * arrives as several pieces, with an empty break on all but the last.
 */
#include "Shared/Portable/Vantreel/Files/FileLineLoop.h"

#include <algorithm>
#include <cstring>

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/TextFiles.h"
#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"
#include "Shared/Portable/Vantreel/Text/ICUConverter.h"
#include "Shared/Portable/Vantreel/Text/Transcoding.h"

namespace {

constexpr std::ptrdiff_t kMinimumBufferBytes = 16;
constexpr std::size_t kLongestCharacterBytes = 8;
constexpr UText<UTF8> kTranscodeOperation = "FileLineLoop::TranscodeHelper";

// ICU's codes for input that is invalid, truncated or illegal.
bool IsMalformedInput(std::int32_t code) { return code >= 10 && code <= 12; }

[[noreturn]] void RaiseTranscodeFailure(const CharacterSetResult& result) {
  throw CharacterSetResult(ICUResult(result.Code(), kTranscodeOperation));
}

}  // namespace

FileLineLoop::FileLineLoop(char* bufferBegin, char* bufferEnd,
                           WindowsPlatform::FileReadingPath& path, std::uint64_t start,
                           UText<UTF8> defaultLabel)
    : bufferBegin_(bufferBegin),
      bufferEnd_(bufferEnd),
      dataEnd_(bufferBegin),
      scan_(bufferBegin),
      pieceBegin_(bufferBegin),
      pieceEnd_(bufferBegin),
      breakBegin_(bufferBegin),
      breakEnd_(bufferBegin) {
  VYD_REQUIRE(bufferEnd - bufferBegin >= kMinimumBufferBytes);
  char head[4];
  MutableByteRange headRange(head, head + sizeof head);
  FileReader probe(path, 0);
  // One read may bring fewer bytes than asked for, so this repeats until four are there, the file
  // ends or a read adds nothing.
  while (headRange.position < headRange.end && !probe.AtEnd()) {
    char* const before = headRange.position;
    probe.ReadSome(headRange);
    if (headRange.position == before) {
      break;
    }
  }
  const LabelledText marked = DetectByteOrderMark(head, headRange.position, defaultLabel);
  encoding_ = marked.label;
  const auto markLength = static_cast<std::uint64_t>(marked.text.begin() - head);
  // A start before the end of the mark is moved behind it: with a mark of 3 bytes, start 0 becomes
  // 3 and start 100 stays.
  reader_.Attach(path, std::max(start, markLength));

  converter_ = std::make_unique<ICUConverter>(encoding_.Text(),
                                              InvalidCharacterAction::StopOnInvalidCharacter);
  isUTF8_ = converter_->IsUTF8();
  // At least 1, because the searches advance by it. With a step of 2, FindBreak tests only every
  // second byte, so the end of one unit and the start of the next are not taken for a break.
  step_ = static_cast<std::size_t>(std::max(1, converter_->MinCharSize()));
  for (auto [unit, text] : {std::pair{&carriageReturn_, "\r"}, std::pair{&lineFeed_, "\n"}}) {
    const CharacterSetResult result = converter_->FromUTF8Labelled(text, *unit);
    if (!result.Succeeded()) {
      RaiseTranscodeFailure(result);
    }
    // An empty unit would match at every position in IsUnitAt.
    if (unit->IsEmpty()) {
      throw ExpectedFileEncodingMismatch(encoding_);
    }
  }
  Fill();
  Produce();
}

FileLineLoop::~FileLineLoop() = default;

LabelledText FileLineLoop::CurrentPiece() const {
  return LabelledText{encoding_, UText<UTF8>(pieceBegin_, pieceEnd_)};
}

LabelledText FileLineLoop::CurrentBreak() const {
  return LabelledText{encoding_, UText<UTF8>(breakBegin_, breakEnd_)};
}

AutoUString<UTF8> FileLineLoop::CurrentLineUTF8() const {
  const UText<UTF8> piece(pieceBegin_, pieceEnd_);
  AutoUString<UTF8> line;
  if (isUTF8_) {
    const CharacterSetResult checked = CheckUTF8(piece);
    if (!checked.Succeeded()) {
      RaiseTranscodeFailure(checked);
    }
    line = piece;
    return line;
  }
  const CharacterSetResult result = converter_->ToUTF8(piece, line);
  if (!result.Succeeded()) {
    RaiseTranscodeFailure(result);
  }
  return line;
}

void FileLineLoop::Next() {
  if (!atEnd_) {
    Produce();
  }
}

// Reads until the buffer is full or the file has no more bytes.
void FileLineLoop::Fill() {
  while (dataEnd_ < bufferEnd_) {
    if (reader_.AtEnd()) {
      endOfFile_ = true;
      return;
    }
    MutableByteRange range(dataEnd_, bufferEnd_);
    reader_.ReadSome(range);
    // A read that adds nothing counts as the end of the file, which keeps this loop finite.
    if (range.position == dataEnd_) {
      endOfFile_ = true;
      return;
    }
    dataEnd_ = range.position;
  }
}

// Moves the unconsumed bytes to the buffer's start and fills the rest.
void FileLineLoop::Compact() {
  const std::size_t kept = static_cast<std::size_t>(dataEnd_ - scan_);
  // The ranges may overlap, hence memmove. Ranges handed out by CurrentPiece and CurrentBreak
  // point into this buffer, so they do not hold beyond the next call of Next.
  std::memmove(bufferBegin_, scan_, kept);
  dataEnd_ = bufferBegin_ + kept;
  scan_ = bufferBegin_;
  Fill();
}

// Must run while scan_ still marks the start of the piece. For "ab", CR, LF at offset 0 the piece
// is 0 to 2, the break 2 to 4, and scan_ becomes 4.
void FileLineLoop::SetPiece(const char* end, const char* breakEnd) {
  pieceBegin_ = scan_;
  pieceEnd_ = end;
  breakBegin_ = end;
  breakEnd_ = breakEnd;
  scan_ = breakEnd;
}

bool FileLineLoop::IsUnitAt(const TranscodedText& unit, const char* position) const {
  // The length is tested first, so memcmp does not read past dataEnd_.
  return static_cast<std::size_t>(dataEnd_ - position) >= unit.Length() &&
         std::memcmp(position, unit.Text().begin(), unit.Length()) == 0;
}

// The first whole character position from `from` where an encoded CR or LF begins; the data end
// when there is none.
const char* FileLineLoop::FindBreak(const char* from) const {
  for (const char* position = from; position < dataEnd_;
       position += std::min(step_, static_cast<std::size_t>(dataEnd_ - position))) {
    if (IsUnitAt(carriageReturn_, position) || IsUnitAt(lineFeed_, position)) {
      return position;
    }
  }
  return dataEnd_;
}

// Compact leaves scan_ at the buffer's start and the buffer either full or at the end of the file.
// The round after it therefore ends in a return, and one call compacts at most once.
void FileLineLoop::Produce() {
  for (;;) {
    const char* const found = FindBreak(scan_);
    if (found != dataEnd_) {
      const bool isReturn = IsUnitAt(carriageReturn_, found);
      const TranscodedText& unit = isReturn ? carriageReturn_ : lineFeed_;
      const TranscodedText& other = isReturn ? lineFeed_ : carriageReturn_;
      const char* const afterUnit = found + unit.Length();
      // A CR at the end of the buffered bytes may have its LF still unread; deciding now would
      // turn one break into two. At the end of the file nothing can follow.
      const bool nextUnknown =
          !endOfFile_ && static_cast<std::size_t>(dataEnd_ - afterUnit) < other.Length();
      if (nextUnknown) {
        // With a full 16-byte buffer and a one-byte CR at offset 15, the first call gives 15 bytes
        // and an empty break; the next one moves the CR to the front, refills and delivers it
        // behind an empty piece.
        if (scan_ > bufferBegin_) {
          Compact();
          continue;
        }
        SetPiece(found, found);  // a full buffer: the break is decided after the refill
        return;
      }
      // CR LF and LF CR each make one break, while LF LF makes two, since only the other unit is
      // joined.
      SetPiece(found, IsUnitAt(other, afterUnit) ? afterUnit + other.Length() : afterUnit);
      return;
    }
    if (endOfFile_) {
      // Tested before SetPiece moves scan_. Bytes left without a break form a last piece, and the
      // end is reported by the call after it; a file that ends in a break gets no extra empty
      // line.
      atEnd_ = scan_ == dataEnd_;
      SetPiece(dataEnd_, dataEnd_);
      return;
    }
    if (scan_ > bufferBegin_ || dataEnd_ < bufferEnd_) {
      Compact();
      continue;
    }
    // Bytes after the cut stay unconsumed and open the next piece, so a character is not split
    // between two pieces.
    const char* const cut = TrimToCharacterBoundary();
    SetPiece(cut, cut);
    return;
  }
}

// The end of the last whole character of a full buffer without a break.
const char* FileLineLoop::TrimToCharacterBoundary() const {
  if (converter_->IsSingleByte()) {
    return dataEnd_;
  }
  if (isUTF8_) {
    return TrimUTF8();
  }
  const std::size_t span = static_cast<std::size_t>(dataEnd_ - bufferBegin_);
  // Begins at the last whole step: 16 bytes with a step of 2 give 15 / 2 * 2 = 14. From there it
  // backs up until a character decodes.
  for (const char* position = bufferBegin_ + (span - 1) / step_ * step_;; position -= step_) {
    if (const std::size_t length = DecodedLength(position)) {
      return position + length;
    }
    // Another step back would leave the buffer, and nothing in it has decoded.
    if (position - bufferBegin_ < static_cast<std::ptrdiff_t>(step_)) {
      throw ExpectedFileEncodingMismatch(encoding_);
    }
  }
}

const char* FileLineLoop::TrimUTF8() const {
  // Only lead bytes and counts are examined here. For a buffer ending in 41 E2 82, 82 is skipped,
  // E2 needs two more bytes and has one, and 41 puts the cut right behind itself.
  for (const char* position = dataEnd_; position > bufferBegin_;) {
    --position;
    const auto byte = static_cast<unsigned char>(*position);
    if (byte < 0x80) {
      return position + 1;
    }
    std::size_t continuation = 0;
    if (byte >= 0xC0 && byte <= 0xDF) {
      continuation = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      continuation = 2;
    } else if (byte >= 0xF0 && byte <= 0xF7) {
      continuation = 3;
    } else if (byte >= 0xF8 && byte <= 0xFB) {
      continuation = 4;
    } else if (byte == 0xFC || byte == 0xFD) {
      continuation = 5;
    } else {
      continue;  // a continuation byte, or 0xFE and 0xFF
    }
    if (static_cast<std::size_t>(dataEnd_ - position) > continuation) {
      return position + 1 + continuation;
    }
  }
  throw ExpectedFileEncodingMismatch(encoding_);
}

// The length of the character that decodes cleanly at `position`; 0 when the bytes there are
// malformed or cut off. Another failure of the converter raises ExpectedFileEncodingMismatch.
std::size_t FileLineLoop::DecodedLength(const char* position) const {
  AutoUString<UTF16> units;
  for (std::size_t length = step_;
       length <= kLongestCharacterBytes && position + length <= dataEnd_; length += step_) {
    const CharacterSetResult result =
        converter_->ToUTF16(UText<UTF8>(position, position + length), units);
    if (result.Succeeded()) {
      return length;
    }
    // A character that is merely cut off also reports one of these codes, so a longer stretch is
    // tried: 2, 4, 6, then 8 bytes with a step of 2.
    if (!IsMalformedInput(result.Code())) {
      throw ExpectedFileEncodingMismatch(encoding_);
    }
  }
  return 0;
}
