#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Writes an XML document as UTF-8 text into a text receiver (the download status report). A start
// tag stays open after StartElement so that attributes can be added one by one; every other
// operation first closes it with ">". Names are not checked: the callers write fixed names.
//
// Indentation mode: 0, every start tag on a new line ("\n") after one TAB per open element, the
// root included (it starts on the line after the prolog); 1, new lines without indentation; any
// other value, no line breaks. An element holding text (or nothing) closes on the line of its start
// tag; an end tag after an end tag, and text after an end tag, start a new line (text without
// indentation).
//
// Escaping: text and attribute values turn '<', '&', '>' into entity references (attribute values
// also '"' into "&quot;"); bytes from 0x80 up pass unchanged. With line-break escaping on, CR and
// LF in text and values become "&#xd;" and "&#xa;". WriteText chooses a CDATA section for text
// holding
// '<', '&' or '>' but not "]]>", unless line-break escaping is on.
//
// Failures of the receiver pass through, leaving the document unfinished.
// Ownership: the receiver is borrowed and must outlive the writer. Threads: one at a time.
class XMLWriter {
 public:
  XMLWriter(UTextReceiver<UTF8>& output, std::int32_t indentationMode) noexcept
      : output_(&output), indentationMode_(indentationMode) {}

  // Off when the writer is made.
  void SetLineBreakEscaping(bool on) noexcept { escapeLineBreaks_ = on; }

  // Begin of the receiver, then <?xml version="1.0" encoding="UTF-8"?>, or <?xml version="1.0"?>
  // when the encoding is omitted.
  void StartDocument(bool omitEncoding);
  void StartElement(UText<UTF8> name);
  // An attribute of the innermost element, whose start tag must still be open.
  void WriteAttribute(UText<UTF8> name, UText<UTF8> value);
  void WriteEscapedText(UText<UTF8> text);
  // "<![CDATA[", the text unchanged, "]]>".
  void WriteCDATA(UText<UTF8> text);
  // A CDATA section or escaped text (see above).
  void WriteText(UText<UTF8> text);
  // "true" or "false" as escaped text.
  void WriteBool(bool flag);
  // The end tag of the innermost open element (one must be open).
  void EndElement();
  // Ends every open element, writes a final "\n" unless told not to, and ends the receiver.
  void EndDocument(bool noFinalLineBreak);

 private:
  enum class Output { kNothing, kOpenStartTag, kStartTag, kText, kEndTag };

  void Write(UText<UTF8> text) { output_->Write(text); }
  void CloseStartTag();
  // Closes a pending start tag, then a line break when text follows an end tag.
  void TextPreamble();
  void LineBreak(std::size_t tabs);
  void WriteEscaped(UText<UTF8> text, bool inAttribute);

  UTextReceiver<UTF8>* output_;
  std::int32_t indentationMode_;
  bool escapeLineBreaks_ = false;
  std::vector<CopiedUString<UTF8>> openElements_;
  Output lastOutput_ = Output::kNothing;
};
