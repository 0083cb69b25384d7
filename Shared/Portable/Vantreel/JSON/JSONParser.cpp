/*
 * Turns JSON text into receiver events with a state machine that can stop at any byte and resume
 * in the next block. Run dispatches on state_; between tokens it skips whitespace and pops the
 * next state from continuations_, the stack of what the grammar still expects. Values and
 * containers push their follow-up states there, which replaces recursion. Begin seeds the stack
 * with one expected value, Write feeds blocks through Run, and End accepts the document once the
 * stack is empty and no token is half read.
 */
#include "Shared/Portable/Vantreel/JSON/JSONParser.h"

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Text/TextConversion.h"
#include "Shared/Portable/Vantreel/Values/FloatText.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

bool IsDigit(char byte) { return byte >= '0' && byte <= '9'; }
bool IsWhitespace(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }
bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The bytes that the short escapes stand for, as ranges of one byte that outlive the call.
constexpr char kEscapedBytes[] = "\b\f\n\r\t";

[[noreturn]] void Invalid() { throw InvalidJSON(); }

}  // namespace

void JSONParser::Begin(const UTF8&) {
  continuations_.clear();
  // The first token will pop this state, and an empty stack later means that the root value has
  // begun. The scratch fields for strings, numbers and literals need no reset here, because the
  // states that use them are entered with them freshly set.
  Push(State::kExpectValue);
  depth_ = 0;
  values_ = 0;
  byteOrderMarkLength_ = 0;
  state_ = State::kCheckByteOrderMark;
  receiver_->BeginDocument();
}

void JSONParser::Write(UText<UTF8> text) {
  const char* p = text.begin();
  const char* const end = text.end();
  if (state_ == State::kCheckByteOrderMark) {
    // The first three bytes are held back, across blocks if need be, until they can be compared
    // with the mark as a whole.
    while (p < end && byteOrderMarkLength_ < 3) {
      byteOrderMark_[byteOrderMarkLength_++] = *p++;
    }
    if (byteOrderMarkLength_ < 3) {
      return;
    }
    state_ = State::kBetweenTokens;
    if (UText<UTF8>(byteOrderMark_, byteOrderMark_ + 3) != UText<UTF8>("\xEF\xBB\xBF")) {
      // They were not a mark, so they are document text and must be parsed before the rest of the
      // block.
      Run(byteOrderMark_, byteOrderMark_ + 3);
    }
  }
  Run(p, end);
}

void JSONParser::End() {
  // A document shorter than three bytes, such as "7" or "{}", is still waiting in the buffer and
  // is parsed here.
  if (state_ == State::kCheckByteOrderMark) {
    state_ = State::kBetweenTokens;
    Run(byteOrderMark_, byteOrderMark_ + byteOrderMarkLength_);
  }
  // Something is still expected: the root value of an empty document, or the rest of an open
  // container. For "[1" this throws before the pending 1 is emitted.
  if (!continuations_.empty()) {
    Invalid();
  }
  // With an empty stack, a root number has no following byte to end it, so it is emitted here. The
  // default case catches a root token cut short, such as "tru", "1." or an unclosed string.
  switch (state_) {
    case State::kNumberDigits:
    case State::kNumberAfterInteger:
    case State::kNumberAfterFraction:
      EmitNumber();
      break;
    case State::kBetweenTokens:
      break;
    default:
      Invalid();
  }
  receiver_->EndDocument();
}

void JSONParser::Run(const char* p, const char* const end) {
  while (p < end) {
    // A case that leaves p where it is hands the same byte to the next state, which is how a
    // token's first byte, or the byte that ends a number, gets judged twice.
    const char byte = *p;
    switch (state_) {
      case State::kCheckByteOrderMark:  // handled by Write and End
      case State::kBetweenTokens:
        while (p < end && IsWhitespace(*p)) {
          ++p;
        }
        if (p < end) {
          // The root value is complete, so anything but whitespace after it is an error.
          if (continuations_.empty()) {
            Invalid();
          }
          state_ = continuations_.back();
          continuations_.pop_back();
        }
        break;
      case State::kExpectValue:
        // This state is left or throws on its first byte, so each value is counted once, even when
        // split across blocks.
        CountValue();
        if (byte == '"') {
          ++p;
          receiver_->BeginString();
          inKey_ = false;
          state_ = State::kStringBody;
        } else if (byte == '-' || IsDigit(byte)) {
          numberLength_ = 0;
          numberPhase_ = 0;
          state_ = State::kNumberSign;
        } else if (byte == '[') {
          // Checked before BeginArray, so the receiver is not told of a container that exceeds the
          // depth limit.
          OpenContainer();
          ++p;
          receiver_->BeginArray();
          Push(State::kArrayFirst);
          state_ = State::kBetweenTokens;
        } else if (byte == '{') {
          OpenContainer();
          ++p;
          receiver_->BeginObject();
          Push(State::kObjectFirst);
          state_ = State::kBetweenTokens;
        } else if (byte == 't' || byte == 'f' || byte == 'n') {
          literalMatched_ = 0;
          state_ = byte == 't' ? State::kLiteralTrue
                               : (byte == 'f' ? State::kLiteralFalse : State::kLiteralNull);
        } else {
          Invalid();
        }
        break;
      case State::kArrayFirst:
      case State::kArrayNext:
        if (byte == ']') {
          ++p;
          CloseContainer();
          receiver_->EndArray();
          state_ = State::kBetweenTokens;
        } else if (state_ == State::kArrayFirst) {
          BeginElement();
        } else if (byte == ',') {
          ++p;
          BeginElement();
        } else {
          Invalid();
        }
        break;
      case State::kObjectFirst:
      case State::kObjectNext:
        if (byte == '}') {
          ++p;
          CloseContainer();
          receiver_->EndObject();
          state_ = State::kBetweenTokens;
        } else if (state_ == State::kObjectFirst) {
          BeginMember();
        } else if (byte == ',') {
          ++p;
          BeginMember();
        } else {
          Invalid();
        }
        break;
      case State::kExpectKeyQuote:
        ++p;
        if (byte != '"') {
          Invalid();
        }
        state_ = State::kStringBody;
        break;
      case State::kExpectColon:
        ++p;
        if (byte != ':') {
          Invalid();
        }
        state_ = State::kBetweenTokens;
        break;
      case State::kStringBody:
        p = StringBody(p, end);
        break;
      case State::kStringEscape:
        p = StringEscape(p);
        break;
      case State::kUnicodeHex:
        p = UnicodeHex(p, end);
        break;
      case State::kLowSurrogatePrefix:
        // The prefix may be split between blocks, so prefixMatched_ remembers whether the
        // backslash has been seen. FinishUnit has already prepared the digit count and unit index
        // for the second unit.
        if (byte != "\\u"[prefixMatched_]) {
          Invalid();
        }
        ++p;
        if (++prefixMatched_ == 2) {
          state_ = State::kUnicodeHex;
        }
        break;
      case State::kNumberSign:
        if (byte == '-') {
          ++p;
          AppendToNumber(byte);
        }
        state_ = State::kNumberFirstDigit;
        break;
      case State::kNumberFirstDigit:
        if (byte == '0') {
          ++p;
          AppendToNumber(byte);
          // No further integer digits may follow a leading zero. For "01" the Integer 0 is
          // emitted, then the 1 is rejected as the next token.
          state_ = State::kNumberAfterInteger;
        } else if (IsDigit(byte)) {
          numberPhase_ = 0;
          state_ = State::kNumberDigit;
        } else {
          Invalid();
        }
        break;
      case State::kNumberDigit:
        if (!IsDigit(byte)) {
          Invalid();
        }
        ++p;
        AppendToNumber(byte);
        state_ = State::kNumberDigits;
        break;
      case State::kNumberDigits:
        p = NumberDigits(p, end);
        break;
      case State::kNumberAfterInteger:
      case State::kNumberAfterFraction:
        if (byte == '.' && state_ == State::kNumberAfterInteger) {
          ++p;
          AppendToNumber(byte);
          // The phase tells NumberDigits what may follow the digits: 0 for the integer part, 1 for
          // the fraction, 2 for the exponent.
          numberPhase_ = 1;
          state_ = State::kNumberDigit;
        } else if (byte == 'e' || byte == 'E') {
          ++p;
          AppendToNumber(byte);
          state_ = State::kNumberExponentSign;
        } else {
          // The byte is not part of the number and stays unread; a second point, as in "1.5.2", is
          // rejected as the next token after 1.5 is emitted.
          EmitNumber();
          state_ = State::kBetweenTokens;
        }
        break;
      case State::kNumberExponentSign:
        if (byte == '+' || byte == '-') {
          ++p;
          AppendToNumber(byte);
        } else if (!IsDigit(byte)) {
          Invalid();
        }
        numberPhase_ = 2;
        state_ = State::kNumberDigit;
        break;
      case State::kLiteralTrue:
        p = Literal(p, end, "true");
        break;
      case State::kLiteralFalse:
        p = Literal(p, end, "false");
        break;
      case State::kLiteralNull:
        p = Literal(p, end, "null");
        break;
    }
  }
}

const char* JSONParser::StringBody(const char* p, const char* const end) {
  const char* run = p;
  while (p < end && *p != '"' && *p != '\\') {
    ++p;
  }
  // Delivered even when the string goes on in the next block, because the run points into the
  // current one.
  if (p > run) {
    receiver_->Text(UText<UTF8>(run, p));
  }
  if (p == end) {
    return p;
  }
  if (*p == '"') {
    // Keys and strings share the string states, and inKey_ alone tells which end event is due.
    if (inKey_) {
      receiver_->EndKey();
    } else {
      receiver_->EndString();
    }
    state_ = State::kBetweenTokens;
  } else {
    state_ = State::kStringEscape;
  }
  return p + 1;
}

const char* JSONParser::StringEscape(const char* p) {
  const char byte = *p;
  const char* replacement = nullptr;
  switch (byte) {
    case '"':
    case '/':
    case '\\':
      replacement = p;  // the byte itself, in the caller's block
      break;
    case 'b':
      replacement = kEscapedBytes;
      break;
    case 'f':
      // The offsets follow the order of kEscapedBytes, so the two must change together.
      replacement = kEscapedBytes + 1;
      break;
    case 'n':
      replacement = kEscapedBytes + 2;
      break;
    case 'r':
      replacement = kEscapedBytes + 3;
      break;
    case 't':
      replacement = kEscapedBytes + 4;
      break;
    case 'u':
      unitIndex_ = 0;
      units_[0] = 0;
      hexDigits_ = 0;
      state_ = State::kUnicodeHex;
      return p + 1;
    default:
      Invalid();
  }
  receiver_->Text(UText<UTF8>(replacement, replacement + 1));
  state_ = State::kStringBody;
  return p + 1;
}

const char* JSONParser::UnicodeHex(const char* p, const char* const end) {
  while (p < end && hexDigits_ < 4) {
    if (!HexDigitCharacters().Contains(*p)) {
      Invalid();
    }
    units_[unitIndex_] = static_cast<char16_t>(units_[unitIndex_] * 16 + HexDigitValue(*p));
    ++p;
    ++hexDigits_;
  }
  if (hexDigits_ == 4) {
    FinishUnit();
  }
  return p;
}

void JSONParser::FinishUnit() {
  const char16_t unit = units_[unitIndex_];
  // A high surrogate is half a character, so nothing is delivered until its partner has been read
  // into units_[1].
  if (unitIndex_ == 0 && IsHighSurrogate(unit)) {
    hexDigits_ = 0;
    unitIndex_ = 1;
    units_[1] = 0;
    prefixMatched_ = 0;
    state_ = State::kLowSurrogatePrefix;
    return;
  }
  // The second unit must be a low surrogate, and a first unit must not be one, since it would have
  // no partner.
  if (unitIndex_ == 1 ? !IsLowSurrogate(unit) : IsLowSurrogate(unit)) {
    Invalid();
  }
  const CopiedUString<UTF8> character =
      TranscodeU16ToU8(UText<UTF16>(units_, units_ + unitIndex_ + 1));
  receiver_->Text(character.Text());
  state_ = State::kStringBody;
}

const char* JSONParser::NumberDigits(const char* p, const char* const end) {
  while (p < end && IsDigit(*p)) {
    AppendToNumber(*p);
    ++p;
  }
  // At the end of a block the state stays, because the next block may bring more digits; "12" and
  // "3" in two blocks make 123.
  if (p < end) {
    if (numberPhase_ == 0) {
      state_ = State::kNumberAfterInteger;
    } else if (numberPhase_ == 1) {
      state_ = State::kNumberAfterFraction;
    } else {
      EmitNumber();
      state_ = State::kBetweenTokens;
    }
  }
  return p;
}

const char* JSONParser::Literal(const char* p, const char* const end, const char* literal) {
  const std::size_t length = std::char_traits<char>::length(literal);
  // literalMatched_ carries over between blocks, so "tr" and then "ue" still match.
  while (p < end && literalMatched_ < length) {
    if (*p != literal[literalMatched_]) {
      Invalid();
    }
    ++p;
    ++literalMatched_;
  }
  if (literalMatched_ == length) {
    if (state_ == State::kLiteralNull) {
      receiver_->Null();
    } else {
      receiver_->Bool(state_ == State::kLiteralTrue);
    }
    state_ = State::kBetweenTokens;
  }
  return p;
}

void JSONParser::CountValue() {
  // Tested before counting, so exactly mostValues_ values pass and a limit of 0 rejects the first.
  if (values_ == mostValues_) {
    throw JSONTooManyValues();
  }
  ++values_;
}

void JSONParser::OpenContainer() {
  if (depth_ == kMaxJSONNesting) {
    throw JSONNestingTooDeep();
  }
  ++depth_;
}

// Cannot go below zero: the states that call it are pushed only after OpenContainer.
void JSONParser::CloseContainer() { --depth_; }

void JSONParser::BeginElement() {
  // Pushed in reverse, since the last push is popped first. In "[1]" the 1 is read by kExpectValue
  // and the "]" by kArrayNext.
  Push(State::kArrayNext);
  Push(State::kExpectValue);
  state_ = State::kBetweenTokens;
}

void JSONParser::BeginMember() {
  Push(State::kObjectNext);
  Push(State::kExpectValue);
  Push(State::kExpectColon);
  Push(State::kExpectKeyQuote);
  // Reported before the quote has been seen, so for "{1" the receiver gets BeginKey and then the
  // parse fails.
  receiver_->BeginKey();
  inKey_ = true;
  state_ = State::kBetweenTokens;
}

void JSONParser::AppendToNumber(char byte) {
  if (numberLength_ == kNumberBytes) {
    throw DataOverflow();
  }
  number_[numberLength_++] = byte;
}

void JSONParser::EmitNumber() {
  const UText<UTF8> text(number_, number_ + numberLength_);
  // The spelling decides the kind, not the value: "1.0" and "1e3" are Floats, "1000" is an
  // Integer.
  if (text.View().find_first_of(".eE") != std::string_view::npos) {
    receiver_->Float(ParseFloat(text).value);
    return;
  }
  Int64 value = 0;
  if (ParseSignedDecimal<Int64>(text, value) != NumeralStatus::kValid) {
    Invalid();
  }
  receiver_->Integer(value);
}
