#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"
#include "Shared/Portable/Vantreel/JSON/JSONReceiver.h"

// The most containers (arrays and objects) a document may have open at once. Deeper input raises
// JSONNestingTooDeep, so that neither the parser nor the tree built from it grows without bound.
constexpr std::uint32_t kMaxJSONNesting = 512;

// No bound on the values of a document: what a parser counts against unless its caller sets one.
constexpr std::uint64_t kUnboundedJSONValues = UINT64_MAX;

// A push parser of JSON text: the text is written into it block by block as into any UTF-8 text
// receiver, and it reports what it recognises as events on its JSONReceiver (JSONReceiver.h) at
// once. A token may be split across blocks at any byte; the parser keeps only a small state, the
// stack of what to resume after each value, and the text of a pending number (128 bytes at most).
// It never recurses.
//
// Grammar: one value, optionally after a UTF-8 byte-order mark (EF BB BF), with whitespace (TAB,
// LF, CR, blank) around every token. Numbers: an optional "-", "0" or a digit 1-9 and more digits,
// an optional fraction ("." and digits), an optional exponent ("e" or "E", an optional sign and
// digits). A number with a fraction or an exponent is a Float, any other an Integer, which must fit
// 64 signed bits ("-0" is the Integer 0). Strings: every byte but the double quote and the
// backslash stands for itself (control bytes and bytes that are not UTF-8 included); the escapes
// are a backslash before one of " / \ b f n r t, and "\u" with four hexadecimal digits, where a
// high surrogate must be followed at once by "\u" and a low surrogate. Literals true, false and
// null in lower case. No comments, no trailing commas, no single quotes.
//
// Failures: InvalidJSON for anything outside the grammar, from Write at the offending byte or from
// End for a document that is empty or cut short; JSONNestingTooDeep (an InvalidJSON) at the bracket
// or brace that would open container kMaxJSONNesting + 1; DataOverflow for a number of more than
// 128 characters; JSONTooManyValues (an InvalidJSON) at the first byte of the value that would
// pass the caller's bound (SetValueLimit), before anything of it is reported. Events already
// delivered stay delivered; after a failure the parser is ready again only after the next Begin.
// Ownership: the receiver is borrowed and must outlive the parser. Threads: one at a time.
class JSONParser : public UTextReceiver<UTF8> {
 public:
  JSONParser() = default;
  // The receiver of the events; set before Begin.
  JSONParser& SetReceiver(JSONReceiver& receiver) noexcept {
    receiver_ = &receiver;
    return *this;
  }

  // The most values a document may have: every object, array, string, number and literal counts
  // one (member names do not), so a bound holds the tree a maker builds to a known size whatever
  // the text. Set before Begin, which starts the count; kUnboundedJSONValues by default.
  JSONParser& SetValueLimit(std::uint64_t mostValues) noexcept {
    mostValues_ = mostValues;
    return *this;
  }

  // Starts a document (the encoding tag is ignored): BeginDocument.
  void Begin(const UTF8& encoding) override;
  // Runs the parser over the block; everything is consumed.
  void Write(UText<UTF8> text) override;
  // Completes a pending number, then EndDocument; InvalidJSON when the document is not complete.
  void End() override;

 private:
  enum class State : std::uint8_t {
    kCheckByteOrderMark,
    kBetweenTokens,
    kExpectValue,
    kArrayFirst,
    kArrayNext,
    kObjectFirst,
    kObjectNext,
    kExpectKeyQuote,
    kExpectColon,
    kStringBody,
    kStringEscape,
    kUnicodeHex,
    kLowSurrogatePrefix,
    kNumberSign,
    kNumberFirstDigit,
    kNumberDigit,
    kNumberDigits,
    kNumberAfterInteger,
    kNumberAfterFraction,
    kNumberExponentSign,
    kLiteralTrue,
    kLiteralFalse,
    kLiteralNull,
  };
  static constexpr std::size_t kNumberBytes = 128;

  void Run(const char* p, const char* end);
  // The states that are not one-liners; each returns the new position in the block.
  const char* StringBody(const char* p, const char* end);
  const char* StringEscape(const char* p);
  const char* UnicodeHex(const char* p, const char* end);
  const char* NumberDigits(const char* p, const char* end);
  const char* Literal(const char* p, const char* end, const char* literal);

  // Counts the value that begins at this byte against the bound.
  void CountValue();
  void OpenContainer();
  void CloseContainer();
  // The pushes before an array element or an object member (its key quote first).
  void BeginElement();
  void BeginMember();
  void FinishUnit();
  void AppendToNumber(char byte);
  void EmitNumber();
  void Push(State state) { continuations_.push_back(state); }

  State state_ = State::kCheckByteOrderMark;
  std::vector<State> continuations_;
  std::uint32_t depth_ = 0;
  std::uint64_t mostValues_ = kUnboundedJSONValues;
  std::uint64_t values_ = 0;
  JSONReceiver* receiver_ = nullptr;
  bool inKey_ = false;
  char16_t units_[2] = {};
  std::uint32_t unitIndex_ = 0;
  std::uint32_t hexDigits_ = 0;
  std::uint32_t prefixMatched_ = 0;
  std::uint32_t numberPhase_ = 0;
  std::size_t numberLength_ = 0;
  char number_[kNumberBytes] = {};
  std::uint32_t literalMatched_ = 0;
  char byteOrderMark_[3] = {};
  std::uint32_t byteOrderMarkLength_ = 0;
};
