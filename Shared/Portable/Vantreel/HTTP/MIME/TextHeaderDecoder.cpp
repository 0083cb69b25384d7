/*
 * Splits a header value into plain text and encoded words, opening a receiver of the target for
 * each stretch. segment_ is the stretch now open, or null; hold_ keeps bytes whose meaning is not
 * yet known, such as "=?utf-8" before the encoding is seen. If they turn out not to begin a word,
 * Abandon writes them as plain text; if they do, OpenWord puts a decoder in front of the receiver
 * that Charset returns. All of this lives in members, so a word may be cut at any byte between
 * writes.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/TextHeaderDecoder.h"

#include <cstring>

#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

namespace {

bool IsBlank(char byte) { return byte == ' ' || byte == '\t'; }

}  // namespace

void TextHeaderDecoder::Begin() {
  segment_ = nullptr;
  state_ = State::kPlainText;
  holdLength_ = 0;
  base64Lines_.SetTarget(base64_);
  target_->Start();
}

void TextHeaderDecoder::WritePlain(const char* begin, const char* end) {
  // An empty range must not open a segment; Abandon may come here with nothing held.
  if (!(end > begin)) {
    return;
  }
  if (segment_ == nullptr) {
    DataReceiver& plain = target_->PlainText();
    plain.Begin();
    // Set only after Begin, so a receiver whose Begin throws is not ended later.
    segment_ = &plain;
  }
  segment_->Write(begin, end);
}

void TextHeaderDecoder::WriteWord(const char* begin, const char* end) {
  if (end > begin) {
    segment_->Write(begin, end);
  }
}

void TextHeaderDecoder::EndSegment() {
  DataReceiver* const segment = segment_;
  segment_ = nullptr;
  if (segment != nullptr) {
    segment->End();
  }
}

void TextHeaderDecoder::Abandon() {
  const std::size_t length = holdLength_;
  holdLength_ = 0;
  state_ = State::kPlainText;
  WritePlain(hold_, hold_ + length);
}

bool TextHeaderDecoder::OpenWord() {
  // hold_ is "=?", the charset name (no "?" in it), "?", the encoding and "?".
  const char* const charsetBegin = hold_ + 2;
  const char* const charsetEnd =
      static_cast<const char*>(std::memchr(charsetBegin, '?', holdLength_ - 2));
  if (holdLength_ < 5 || charsetEnd + 3 != hold_ + holdLength_) {
    return false;
  }
  // The plain text before the word is ended before Charset is asked; if the word is then refused,
  // Abandon opens a new plain segment.
  EndSegment();
  DataReceiver* word = nullptr;
  try {
    const char encoding = charsetEnd[1];
    if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q') {
      throw UnknownTransferEncodingTag();
    }
    DataReceiver& charset = target_->Charset(UText<UTF8>(charsetBegin, charsetEnd));
    if (encoding == 'B' || encoding == 'b') {
      base64_.SetTarget(charset);
      word = &base64Lines_;
    } else {
      q_.SetTarget(charset);
      word = &q_;
    }
  } catch (const NonDumpableException&) {
    return false;  // the word stays plain text
  }
  // Outside the try, so an exception from the decoder's Begin goes to the caller.
  word->Begin();
  segment_ = word;
  return true;
}

void TextHeaderDecoder::Write(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end) {
    const char byte = *p;
    switch (state_) {
      case State::kPlainText: {
        const char* const equals =
            static_cast<const char*>(std::memchr(p, '=', static_cast<std::size_t>(end - p)));
        if (equals == nullptr) {
          WritePlain(p, end);
          p = end;
        } else {
          WritePlain(p, equals);
          p = equals + 1;
          Hold('=');
          state_ = State::kAfterEquals;
        }
        break;
      }
      case State::kAfterEquals:
        if (byte == '?') {
          Hold(byte);
          ++p;
          state_ = State::kInCharset;
        } else {
          Abandon();  // the "=" is plain text; a next "=" may begin a word
        }
        break;
      case State::kInCharset:
        Hold(byte);
        ++p;
        // Three bytes of hold_ are kept free for the "?", the encoding and the last "?".
        if (byte == '?') {
          state_ = State::kInEncoding;
        } else if (holdLength_ + 3 > kHoldingBytes) {
          Abandon();  // a charset name of more than 80 bytes
        }
        break;
      case State::kInEncoding:
        Hold(byte);
        ++p;
        if (byte == '?') {
          if (OpenWord()) {
            holdLength_ = 0;
            state_ = State::kInEncodedText;
          } else {
            Abandon();
          }
        } else if (holdLength_ == kHoldingBytes) {
          Abandon();
        }
        break;
      case State::kInEncodedText: {
        const char* const question =
            static_cast<const char*>(std::memchr(p, '?', static_cast<std::size_t>(end - p)));
        if (question == nullptr) {
          WriteWord(p, end);
          p = end;
        } else {
          WriteWord(p, question);
          p = question + 1;
          Hold('?');
          state_ = State::kAfterQuestion;
        }
        break;
      }
      case State::kAfterQuestion:
        if (byte == '=') {
          ++p;
          holdLength_ = 0;
          state_ = State::kAfterWord;
          EndSegment();
        } else {
          WriteWord(hold_, hold_ + 1);  // the "?" was text of the word
          if (byte == '?') {
            ++p;
          } else {
            holdLength_ = 0;
            state_ = State::kInEncodedText;
          }
        }
        break;
      case State::kAfterWord:
        // A full hold_ or a byte that is neither blank nor "=" ends the wait. The byte is not
        // consumed, so the plain text state reads it again.
        if (holdLength_ == kHoldingBytes || !(IsBlank(byte) || byte == '=')) {
          Abandon();  // the blanks are plain text
        } else {
          Hold(byte);
          ++p;
          if (byte == '=') {
            state_ = State::kAfterWordEquals;
          }
        }
        break;
      case State::kAfterWordEquals:
        if (byte == '?') {
          // Blanks between two words are dropped.
          ++p;
          holdLength_ = 0;
          Hold('=');
          Hold('?');
          state_ = State::kInCharset;
        } else {
          // The blanks and the "=" are plain text; a second "=" may begin a word.
          --holdLength_;
          // Writes the blanks alone; the current byte is left for the next state to read.
          Abandon();
          Hold('=');
          state_ = State::kAfterEquals;
        }
        break;
    }
  }
}

void TextHeaderDecoder::End() {
  if (state_ == State::kAfterQuestion) {
    WriteWord(hold_, hold_ + 1);
    holdLength_ = 0;
  } else if (state_ != State::kInEncodedText) {
    // Blanks after a word and unfinished word openings become plain text; in the plain text state
    // nothing is held and this writes nothing.
    Abandon();
  }
  state_ = State::kPlainText;
  EndSegment();
  target_->End();
}
