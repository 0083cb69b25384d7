/*
 * Writes a document piece by piece to the output, with a stack of open element names that supplies
 * both the indentation depth and the end tags. The kind of the last output decides the line
 * breaks: a start tag always asks for one, an end tag only after another end tag, so an element
 * that holds just text stays on one line. StartDocument comes first, as it begins the output, and
 * EndDocument last, as it closes what is open and ends it.
 */
#include "Shared/Portable/Vantreel/XML/XMLLineWriter.h"

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/XML/Errors.h"
#include "Shared/Portable/Vantreel/XML/XMLTextLayout.h"

namespace {

// Each byte is judged alone, as a Latin-1 character; 0xD7 and 0xF7, the multiplication and
// division signs, are no name characters in XML.
bool IsNameStartByte(unsigned byte) {
  return byte == ':' || (byte >= 'A' && byte <= 'Z') || byte == '_' ||
         (byte >= 'a' && byte <= 'z') || (byte >= 0xC0 && byte <= 0xD6) ||
         (byte >= 0xD8 && byte <= 0xF6) || byte >= 0xF8;
}

// Digits, '-' and '.' may follow but not open a name: "a1" passes, "1a" does not.
bool IsNameByte(unsigned byte) {
  return IsNameStartByte(byte) || byte == '-' || byte == '.' || (byte >= '0' && byte <= '9') ||
         byte == 0xB7;
}

// The markup characters shared by text and attribute values; a null range for other bytes.
UText<UTF8> MarkupReference(char byte) {
  switch (byte) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return UText<UTF8>();
  }
}

}  // namespace

bool IsValidXMLName(UText<UTF8> name) {
  if (name.IsEmpty() || !IsNameStartByte(static_cast<unsigned char>(*name.begin()))) {
    return false;
  }
  for (const char* p = name.begin() + 1; p < name.end(); ++p) {
    if (!IsNameByte(static_cast<unsigned char>(*p))) {
      return false;
    }
  }
  return true;
}

void XMLLineWriter::StartDocument(UText<UTF8> rootName, XMLAttributeList& attributes,
                                  UText<UTF8> encoding) {
  output_->Begin(0);
  Write("<?xml version=\"1.0\"");
  if (!encoding.IsEmpty()) {
    Write(" encoding=\"");
    Write(encoding);
    Write("\"");
  }
  Write("?>");
  // The stack is empty here, so the root's own line break, with 0 tabs, separates it from the
  // declaration.
  StartElement(rootName, attributes);
}

void XMLLineWriter::StartDocument(UText<UTF8> rootName) {
  XMLAttributeList none;
  StartDocument(rootName, none);
}

void XMLLineWriter::StartElement(UText<UTF8> name) {
  XMLAttributeList none;
  StartElement(name, none);
}

void XMLLineWriter::StartElement(UText<UTF8> name, XMLAttributeList& attributes) {
  // All names are checked before anything is written, so a refused element leaves no partial tag
  // in the output. The check walks the list, which is why it is rewound again below.
  if (validateNames_) {
    if (!IsValidXMLName(name)) {
      throw InvalidXMLElementName(name);
    }
    for (attributes.Rewind(); attributes.HasMore();) {
      const auto& attribute = attributes.Next();
      if (!IsValidXMLName(attribute.first)) {
        throw InvalidXMLAttributeName(name, attribute.first);
      }
    }
  }
  // Taken before the name is pushed: the root asks for 0 tabs, its child for 1.
  LineBreak(openElements_.size());
  Write("<");
  Write(name);
  for (attributes.Rewind(); attributes.HasMore();) {
    const auto& attribute = attributes.Next();
    Write(" ");
    Write(attribute.first);
    Write("=\"");
    WriteReplacingBytes(
        attribute.second,
        [](char byte, char*) {
          // Unlike in WriteText, bytes from 0x80 up get no reference here.
          return byte == '"' ? UText<UTF8>("&quot;") : MarkupReference(byte);
        },
        [this](UText<UTF8> piece) { Write(piece); });
    Write("\"");
  }
  Write(">");
  openElements_.emplace_back(name);
  lastOutput_ = Output::kStartTag;
}

void XMLLineWriter::WriteText(UText<UTF8> text) {
  if (lastOutput_ == Output::kEndTag) {
    LineBreak(0);
  }
  const auto characterReference = [](char byte, char* reference) {
    // The cast matters where char is signed, since a byte such as 0xC3 would turn into a huge
    // value. The UTF-8 bytes C3 A9 become "&#xC3;&#xA9;", which DecodeXMLEntity turns back into
    // the same two bytes.
    const unsigned value = static_cast<unsigned char>(byte);
    if (value < 0x80) {
      return MarkupReference(byte);
    }
    reference[0] = '&';
    reference[1] = '#';
    reference[2] = 'x';
    reference[3] = HexDigitCharacter(value >> 4);
    reference[4] = HexDigitCharacter(value & 0xF);
    reference[5] = ';';
    return UText<UTF8>(reference, reference + 6);
  };
  WriteReplacingBytes(text, characterReference, [this](UText<UTF8> piece) { Write(piece); });
  lastOutput_ = Output::kText;
}

void XMLLineWriter::EndElement() {
  VYD_REQUIRE(!openElements_.empty());
  if (lastOutput_ == Output::kEndTag) {
    // The element being closed is still on the stack, so one less gives the depth of its start
    // tag.
    LineBreak(openElements_.size() - 1);
  }
  Write("</");
  Write(openElements_.back());
  Write(">");
  lastOutput_ = Output::kEndTag;
  openElements_.pop_back();
}

void XMLLineWriter::EndDocument() {
  // Closes innermost first, so callers may leave out the trailing EndElement calls.
  while (!openElements_.empty()) {
    EndElement();
  }
  output_->End(0);
}

void XMLLineWriter::LineBreak(std::size_t tabs) {
  WriteLineBreak(
      indentationMode_, tabs, [this] { output_->LineBreak(0, 0); },
      [this](UText<UTF8> piece) { Write(piece); });
}
