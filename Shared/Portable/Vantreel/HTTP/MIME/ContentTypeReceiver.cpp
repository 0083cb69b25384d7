/*
 * Turns the pieces of a content type into a numeric code and parameter fields. A type, subtype or
 * parameter name is first written to the token buffer and interpreted only when the next delimiter
 * or End arrives, by the delimiter that stood before it. A parameter value goes straight to its
 * own receiver, chosen by the name still in the token buffer. One filler serves all the text
 * buffers, so a token must be fully written before the next is asked for.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/ContentTypeReceiver.h"

#include "Shared/Portable/Vantreel/Data/AsciiCaseFilters.h"
#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"

namespace {

DataFilter& CopyFilter() {
  static DataFilter copy;
  return copy;
}

}  // namespace

void ContentTypeReceiver::Reset(std::uint32_t defaultCode) noexcept {
  code_ = defaultCode;
  // The type index is the code's multiple of 4096: a code of 8195 gives index 2.
  typeIndex_ = defaultCode / 4096;
  preceding_ = ' ';
  haveToken_ = false;
  token_.Clear();
  boundary_.Clear();
  type_.Clear();
  charset_.Clear();
  protocol_.Clear();
  micAlg_.Clear();
}

void ContentTypeReceiver::Start() { Reset(); }

const CharacterClass& ContentTypeReceiver::Delimiters() const {
  static constexpr CharacterClass kClaimed = CharacterClass().Add('/').Add('=');
  return kClaimed;
}

void ContentTypeReceiver::InterpretToken() {
  switch (preceding_) {
    case ' ':
      // Without a token, as for an empty value, the defaults set by Reset stay.
      if (haveToken_) {
        typeIndex_ = MediaTypeIndex(token_.Text());
      }
      break;
    case '/':
      if (haveToken_) {
        code_ = MediaTypeCode(typeIndex_, token_.Text());
      }
      break;
    case ';':
    case '=':
      break;
    default:
      throw InvalidMIMEData();
  }
  haveToken_ = false;
}

void ContentTypeReceiver::Delimiter(char byte) {
  // Must run before preceding_ changes, since the finished token is judged by the delimiter in
  // front of it.
  InterpretToken();
  preceding_ = byte;
}

void ContentTypeReceiver::End() { InterpretToken(); }

template <std::size_t N>
DataReceiver& ContentTypeReceiver::Fill(TextField<N>& field, bool lowerCase) {
  field.Clear();
  filler_.Attach(field.window, lowerCase ? Ascii::CaseLoweringFilter::Instance() : CopyFilter());
  return filler_;
}

DataReceiver& ContentTypeReceiver::Token() {
  switch (preceding_) {
    case ' ':
    case '/':
    case ';':
      haveToken_ = true;
      return Fill(token_, true);
    case '=':
      // Values never overwrite token_, so in "text/plain; charset=UTF-8" it still reads "charset"
      // here.
      return ParameterValue(token_.Text());
    default:
      throw InvalidMIMEData();
  }
}

DataReceiver& ContentTypeReceiver::ParameterValue(UText<UTF8> name) {
  if (name == UText<UTF8>("boundary")) {
    return Fill(boundary_, false);
  }
  if (name == UText<UTF8>("type")) {
    return Fill(type_, false);
  }
  if (name == UText<UTF8>("charset")) {
    return Fill(charset_, true);
  }
  if (name == UText<UTF8>("protocol")) {
    return Fill(protocol_, false);
  }
  if (name == UText<UTF8>("micalg")) {
    return micAlgReceiver_;
  }
  return IgnoreDataReceiver::Instance();
}
