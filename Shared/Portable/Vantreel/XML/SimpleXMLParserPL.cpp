/*
 * Runs a state machine over the bytes: Consume chooses the transition for a byte, and SetState
 * performs the exit action of the old state and the entry action of the new one. The handler
 * events come from the exit actions, so text is reported only when the next '<' or '&' arrives, or
 * when a CDATA section ends, and a start tag only at its '>'. Names, values and text gather in
 * member buffers that outlast a Parse call, which is what lets a document be fed in pieces.
 */
#include "Shared/Portable/Vantreel/XML/SimpleXMLParserPL.h"

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"

namespace {

void AppendByte(AutoUString<UTF8>& text, char byte) {
  text.AppendText(UText<UTF8>(&byte, &byte + 1));
}

}  // namespace

AutoUString<UTF8> DecodeXMLEntity(UText<UTF8> reference) {
  const std::string_view bytes = reference.View();
  if (bytes == "&lt;") {
    return AutoUString<UTF8>("<");
  }
  if (bytes == "&gt;") {
    return AutoUString<UTF8>(">");
  }
  if (bytes == "&amp;") {
    return AutoUString<UTF8>("&");
  }
  if (bytes == "&quot;") {
    return AutoUString<UTF8>("\"");
  }
  // For "&#xE9;" the digits are "E9" and 14 * 16 + 9 = 233, so the result is the single raw byte
  // 0xE9, not the UTF-8 form of that character.
  if (bytes.size() >= 4 && bytes.substr(0, 3) == "&#x" && bytes.back() == ';') {
    const std::string_view digits = bytes.substr(3, bytes.size() - 4);
    unsigned value = 0;
    bool isByte = true;
    for (const char digit : digits) {
      isByte = isByte && HexDigitCharacters().Contains(digit);
      // Leaving a value above 0xFF alone keeps a long run of digits from overflowing: "1000" stops
      // at 0x100.
      value = value > 0xFF ? value : value * 16 + HexDigitValue(digit);  // stops once too large
    }
    if (isByte && value <= 0xFF) {
      const char byte = static_cast<char>(value);
      return AutoUString<UTF8>(UText<UTF8>(&byte, &byte + 1));
    }
  }
  return AutoUString<UTF8>(reference);
}

void SimpleXMLParserPL::Parse(UText<UTF8> text) {
  for (const char byte : text.View()) {
    // The column moves before the byte is consumed and the line after it, so handler calls see the
    // position of the byte that caused them and a line feed still counts to the line it ends.
    ++column_;
    current_ = byte;
    Consume(byte);
    if (byte == '\n') {
      ++line_;
      column_ = 0;
    }
  }
}

void SimpleXMLParserPL::Consume(char byte) {
  switch (state_) {
    case kText:
      if (byte == '<') {
        SetState(kTagName);
      } else if (byte == '&') {
        SetState(kTextEntity);
      } else {
        text_.push_back(byte);
      }
      break;
    case kTextEntity:
    case kValueEntity:
      if (byte == ';') {
        SetState(state_ == kTextEntity ? kText : kAttributeValue);
      } else {
        AppendByte(entity_, byte);
      }
      break;
    case kTagName:
      // Blanks between '<' and the name are skipped; only a blank after a name byte ends the name.
      if (byte == ' ') {
        if (!tagName_.IsEmpty()) {
          SetState(kBetweenAttributes);
        }
      } else if (byte == '/') {
        // Entering kEndTagName does not clear tagName_: "</a>" gets here with an empty name,
        // "<a/>" with "a" already read.
        SetState(kEndTagName);
      } else if (byte == '>') {
        SetState(kText);
      } else if (byte == '-') {
        if (++dashCount_ == 2) {
          SetState(kComment);
        }
      } else {
        AppendByte(tagName_, byte);
        if (tagName_ == UText<UTF8>("![CDATA[")) {
          tagName_.Clear();
          // Zero marks a position where no byte is held back yet.
          previous_ = beforePrevious_ = 0;
          SetState(kCData);
        }
      }
      break;
    case kEndTagName:
      if (byte == '>') {
        SetState(kText);
      } else {
        AppendByte(tagName_, byte);
      }
      break;
    case kBetweenAttributes:
      if (byte == '>') {
        SetState(kText);
      } else if (byte != ' ' && byte != '?') {
        // This byte is already the first of the name; SetState takes it from current_. A '?' does
        // not get here, so the "?>" of a prolog adds no attribute.
        SetState(kAttributeName);
      }
      break;
    case kAttributeName:
      if (byte == '=') {
        SetState(kBeforeValue);
      } else {
        AppendByte(attributeName_, byte);
      }
      break;
    case kBeforeValue:
      if (byte == '"' || byte == '\'') {
        quote_ = byte;
        SetState(kAttributeValue);
      }
      break;
    case kAttributeValue:
      if (byte == quote_) {
        SetState(kBetweenAttributes);
      } else if (byte == '&') {
        SetState(kValueEntity);
      } else {
        AppendByte(attributeValue_, byte);
      }
      break;
    case kComment:
      // Counts the unbroken run of dashes, so "--->" also ends the comment while "- ->" does not.
      if (byte == '-') {
        ++dashCount_;
      } else if (byte == '>' && dashCount_ >= 2) {
        SetState(kText);
      } else {
        dashCount_ = 0;
      }
      break;
    case kCData:
      // The last two bytes are held back until it is clear that they are not the end mark. With
      // "a]]>", the second ']' pushes out 'a', then '>' finds "]]" held and drops it.
      if (beforePrevious_ == ']' && previous_ == ']' && byte == '>') {
        SetState(kText);
      } else {
        if (beforePrevious_ != 0) {
          text_.push_back(beforePrevious_);
        }
        beforePrevious_ = previous_;
        previous_ = byte;
      }
      break;
  }
}

void SimpleXMLParserPL::SetState(State next) {
  switch (state_) {
    case kText:
    case kCData:
      ReportText();
      break;
    case kTextEntity:
      // The text before the reference was reported on leaving kText, so the order holds: "a&lt;b"
      // gives "a", "<", "b".
      Text(DecodeEntity());
      break;
    case kTagName:
    case kBetweenAttributes:
      // Only '>' leads from here to kText, so comments, CDATA sections and end tags report no
      // start tag.
      if (next == kText) {
        ReportTag();
      }
      break;
    case kEndTagName:
      if (next == kText) {
        EndElement(tagName_);
      }
      break;
    case kAttributeValue:
      // A reference inside the value only interrupts it; the closing quote is what completes the
      // pair.
      if (next != kValueEntity) {
        if (attributePool_.size() == attributeCount_) {
          attributePool_.emplace_back();
        }
        attributePool_[attributeCount_].name = SharedText(attributeName_.Take());
        attributePool_[attributeCount_].value = SharedText(attributeValue_.Take());
        ++attributeCount_;
      }
      break;
    case kValueEntity:
      attributeValue_.AppendText(DecodeEntity());
      break;
    default:
      break;
  }
  switch (next) {
    case kTextEntity:
    case kValueEntity:
      // Consume swallows the '&' and the ';', so the buffer starts with the one and DecodeEntity
      // adds the other.
      entity_ = UText<UTF8>("&");
      break;
    case kTagName:
      dashCount_ = 0;
      tagName_.Clear();
      attributeCount_ = 0;
      break;
    case kBetweenAttributes:
      attributeName_.Clear();
      attributeValue_.Clear();
      break;
    case kAttributeName:
      AppendByte(attributeName_, current_);
      break;
    case kComment:
      // The two dashes of "<!--" must not count towards the closing "-->".
      dashCount_ = 0;
      break;
    default:
      break;
  }
  state_ = next;
}

void SimpleXMLParserPL::ReportText() {
  if (!text_.empty()) {
    Text(UText<UTF8>(text_.data(), text_.data() + text_.size()));
    text_.clear();
  }
}

void SimpleXMLParserPL::ReportTag() {
  // The pointers are collected only now because the pool may move its pairs while it grows.
  attributePointers_.clear();
  for (std::uint32_t i = 0; i < attributeCount_; ++i) {
    attributePointers_.push_back(&attributePool_[i]);
  }
  if (!tagName_.IsEmpty() && *tagName_.begin() == '?') {
    ProcessingInstruction(tagName_, attributePointers_);
  } else {
    StartElement(tagName_, attributePointers_);
  }
}

AutoUString<UTF8> SimpleXMLParserPL::DecodeEntity() {
  AppendByte(entity_, ';');
  return DecodeXMLEntity(entity_);
}
