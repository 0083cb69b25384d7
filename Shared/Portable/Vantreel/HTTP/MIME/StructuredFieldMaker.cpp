/*
 * Runs a state machine over the value and keeps its state in members, so a write may stop at any
 * byte. Between pieces, Write looks at one byte and either skips it, reports a delimiter or opens
 * a receiver obtained from the target. The bytes of a piece then go to that receiver in runs taken
 * directly from the input. Begin must come first, as it sets up piece_ and both byte classes.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"

namespace {

constexpr CharacterClass FixedDelimiters() {
  CharacterClass set;
  for (const char byte : {')', ',', '.', ':', ';', '<', '>', '@', '\\', ']'}) {
    set.Add(byte);
  }
  return set;
}

constexpr CharacterClass Openers() {
  CharacterClass set;
  for (const char byte : {'"', '(', '['}) {
    set.Add(byte);
  }
  return set;
}

constexpr CharacterClass kFixedDelimiters = FixedDelimiters();
// Bytes 0x21-0xFF other than the delimiters and the openers.
constexpr CharacterClass kTokenBytes =
    ~(CharacterClass().Add(0x00, 0x20) | FixedDelimiters() | Openers());

bool IsBlank(char byte) { return byte == ' ' || byte == '\t'; }

}  // namespace

void StructuredFieldMaker::Begin() {
  // The ignoring receiver stands in whenever no piece is open, so End can call the piece's End
  // without a test.
  piece_ = &IgnoreDataReceiver::Instance();
  const CharacterClass& claimed = target_->Delimiters();
  delimiters_ = kFixedDelimiters | claimed;
  // Removes the claimed bytes from the token bytes: with "=" claimed, "a=b" is cut into token,
  // delimiter, token.
  tokenBytes_ = ~(~kTokenBytes | claimed);
  state_ = State::kBetweenPieces;
  escape_ = false;
  depth_ = 0;
  target_->Start();
}

void StructuredFieldMaker::OpenPiece(DataReceiver& piece, State state) {
  piece_ = &piece;
  state_ = state;
  escape_ = false;
  piece.Begin();
}

void StructuredFieldMaker::EndPiece() {
  DataReceiver* const piece = piece_;
  piece_ = &IgnoreDataReceiver::Instance();
  state_ = State::kBetweenPieces;
  piece->End();
}

void StructuredFieldMaker::Write(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end) {
    switch (state_) {
      case State::kBetweenPieces: {
        const char byte = *p;
        if (IsBlank(byte)) {
          ++p;
        } else if (delimiters_.Contains(byte)) {
          // Delimiters are tested before the openers, so a claimed '"', '(' or '[' counts as a
          // delimiter.
          ++p;
          target_->Delimiter(byte);
        } else if (byte == '"') {
          ++p;
          OpenPiece(target_->QuotedString(), State::kInQuotedString);
        } else if (byte == '(') {
          ++p;
          depth_ = 1;
          OpenPiece(target_->Comment(), State::kInComment);
        } else if (byte == '[') {
          ++p;
          OpenPiece(target_->DomainLiteral(), State::kInDomainLiteral);
        } else if (tokenBytes_.Contains(byte)) {
          // The byte is not consumed here; the token state reads it as the first of its run.
          OpenPiece(target_->Token(), State::kInToken);
        } else {
          throw InvalidMIMEData();
        }
        break;
      }
      case State::kInToken: {
        const char* const run = p;
        while (p < end && tokenBytes_.Contains(*p)) {
          ++p;
        }
        if (p != run) {
          piece_->Write(run, p);
        }
        // A remaining byte cannot belong to the token, so the token ends and the byte is left for
        // the next state. If the write is used up instead, the token stays open.
        if (p < end) {
          EndPiece();
        }
        break;
      }
      default:
        p = ReadEnclosed(p, end);
        break;
    }
  }
}

const char* StructuredFieldMaker::ReadEnclosed(const char* p, const char* end) {
  const char closing = state_ == State::kInQuotedString ? '"'
                       : state_ == State::kInComment    ? ')'
                                                        : ']';
  const char* run = p;
  while (p < end) {
    const char byte = *p;
    if (escape_) {
      escape_ = false;  // the escaped byte stays in the run, whatever it is
    } else if (byte == '\\') {
      // For a\"b the run "a" goes out, the backslash is skipped, and the next run starts with the
      // quote.
      if (p != run) {
        piece_->Write(run, p);
      }
      escape_ = true;
      run = p + 1;
    } else if (state_ == State::kInComment && byte == '(') {
      // Inner parentheses stay in the run: "(a(b)c)" takes depth_ through 1, 2, 1, 0 and gives
      // "a(b)c".
      ++depth_;
    } else if (byte == closing && (state_ != State::kInComment || --depth_ == 0)) {
      if (p != run) {
        piece_->Write(run, p);
      }
      EndPiece();
      return p + 1;
    }
    ++p;
  }
  if (p != run) {
    piece_->Write(run, p);
  }
  return p;
}

void StructuredFieldMaker::End() {
  DataReceiver* const piece = piece_;
  piece_ = &IgnoreDataReceiver::Instance();
  state_ = State::kBetweenPieces;
  // A backslash still waiting for its byte has not been written and is dropped.
  piece->End();
  target_->End();
}
