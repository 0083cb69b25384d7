#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Data/Pair.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/XML/ListPL.h"

// The attributes of a start tag as (name, value) pairs, written in list order.
using XMLAttributeList = ListPL<Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>>;

// True for a name of the XML 1.0 name rule restricted to code points below 256, each byte read as
// one: not empty; the first byte ':', 'A'-'Z', '_', 'a'-'z' or in 0xC0-0xD6, 0xD8-0xF6, 0xF8-0xFF;
// every further byte one of those, '-', '.', '0'-'9' or 0xB7. (So the UTF-8 bytes C3 A9 are not a
// name, while C3 alone is.)
bool IsValidXMLName(UText<UTF8> name);

// Writes an XML document line by line into a LineReceiver, so that its text content is pure ASCII:
// the files that site gathering writes and reads back ("GatherState.xml", "qzemapfile.xml") go
// through it and a LineFlattener with CR LF. Every piece goes out at once; the writer keeps only
// the names of the open elements and what it wrote last.
//
// Indentation mode: 0, every start tag on a new line after one TAB per open element; 1, new lines
// without indentation; any other value, no line breaks at all (the whole document on one line).
// An element holding text (or nothing) closes on the line of its start tag; an end tag after an end
// tag, and text after an end tag (mixed content), start a new line (text without indentation).
// Breaks are LineBreak(0, 0): the receiver decides what bytes a break is.
//
// Escaping: attribute values turn '"', '&', '<', '>' into "&quot;", "&amp;", "&lt;", "&gt;" and
// keep every other byte; text turns '&', '<', '>' into entity references and every byte from 0x80
// up into
// "&#x" with two lower-case hexadecimal digits and ";", and keeps every other byte (the double
// quote, CR, LF and TAB included). An element without content is a start tag followed by its end
// tag, never an empty-element tag.
//
// Failures: InvalidXMLElementName and InvalidXMLAttributeName (checked before anything of the
// element is written); failures of the receiver pass through, leaving the document unfinished.
// Ownership: the receiver is borrowed and must outlive the writer. Threads: one at a time.
class XMLLineWriter {
 public:
  XMLLineWriter(LineReceiver& output, std::int32_t indentationMode) noexcept
      : output_(&output), indentationMode_(indentationMode) {}

  // Begin(0) of the receiver, the prolog <?xml version="1.0"?> (with an encoding attribute when an
  // encoding name is given), then the root's start tag.
  void StartDocument(UText<UTF8> rootName, XMLAttributeList& attributes,
                     UText<UTF8> encoding = UText<UTF8>());
  void StartDocument(UText<UTF8> rootName);
  // One complete start tag; the list is rewound and walked.
  void StartElement(UText<UTF8> name, XMLAttributeList& attributes);
  void StartElement(UText<UTF8> name);
  void WriteText(UText<UTF8> text);
  // The end tag of the innermost open element (one must be open).
  void EndElement();
  // Ends every open element, then End(0) of the receiver.
  void EndDocument();

 private:
  enum class Output { kNothing, kStartTag, kText, kEndTag };

  void Write(UText<UTF8> text) { output_->Text(text); }
  void LineBreak(std::size_t tabs);

  LineReceiver* output_;
  std::int32_t indentationMode_;
  bool validateNames_ = true;
  std::vector<CopiedUString<UTF8>> openElements_;
  Output lastOutput_ = Output::kNothing;
};
