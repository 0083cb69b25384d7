#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/XML/XMLHandler.h"

// The portable layer's small XML parser, for the documents the relay writes itself with
// XMLLineWriter ("GatherState.xml", "qzemapfile.xml"). It runs each byte through an eleven-state
// machine and reports start tags, end tags, text and processing instructions to its own XMLHandler
// operations, which a subclass overrides (XMLTreeParserPL.h builds a tree); the base versions do
// nothing. It knows no document type declarations or namespaces and validates nothing.
//
// What it reads: tags "<name attr='v' attr2="w">" and "</name>", where only the blank separates
// inside a tag and a value may be in double or single quotes; text between tags; comments
// "<!-- -->" (no event); CDATA sections (their bytes as text); the prolog as a processing
// instruction named "?xml". The entity references &lt; &gt; &amp; &quot; and &#x with hexadecimal
// digits below 0x100 (one raw byte, the inverse of the line writer's references) are replaced, in
// text each as its own text event; any other reference ("&apos;", "&#65;", "&#x100;") stays as
// written. A '-' inside a tag name is dropped and the second one starts a comment; an empty-element
// tag "<a/>" reports only an end tag. Neither occurs in the relay's files.
//
// Failures: none for bad input: a truncated or malformed document shows up only as elements left
// open or no root, which the callers turn into their own failure. Allocation failures and the
// handler's failures pass through. Threads: one at a time.
class SimpleXMLParserPL : public XMLHandler {
 public:
  SimpleXMLParserPL() = default;

  // Feeds the bytes in order. All state is kept, so a document may be fed in pieces split anywhere;
  // there is no end call, and text after the last tag stays unreported.
  void Parse(UText<UTF8> text);

  void StartElement(UText<UTF8>, const XMLAttributePointers&) override {}
  void EndElement(UText<UTF8>) override {}
  void Text(UText<UTF8>) override {}

 protected:
  // Where the byte being consumed stands in everything fed so far: its line (from 1, counting LF)
  // and its column (from 1), for the handler's messages.
  std::uint64_t LineNumber() const noexcept { return line_; }
  std::uint64_t ColumnNumber() const noexcept { return column_; }

 private:
  enum State : std::uint32_t {
    kText = 0,
    kTextEntity = 1,
    kTagName = 2,
    kEndTagName = 3,
    kBetweenAttributes = 4,
    kAttributeName = 5,
    kBeforeValue = 6,
    kAttributeValue = 7,
    kValueEntity = 8,
    kComment = 9,
    kCData = 10,
  };

  void Consume(char byte);
  // Runs the exit action of the current state, then the entry action of the next, then makes it
  // current.
  void SetState(State next);
  void ReportText();
  void ReportTag();
  // The entity buffer with its closing ';', decoded.
  AutoUString<UTF8> DecodeEntity();

  State state_ = kText;
  char current_ = 0;
  char previous_ = 0;
  char beforePrevious_ = 0;
  char quote_ = 0;
  std::vector<char> text_;
  AutoUString<UTF8> entity_;
  AutoUString<UTF8> tagName_;
  // Reused from tag to tag: grows to the most attributes any tag had, never shrinks.
  std::vector<SharedTextPair> attributePool_;
  XMLAttributePointers attributePointers_;
  // The attribute being read, moved into the pool when its value is complete.
  AutoUString<UTF8> attributeName_;
  AutoUString<UTF8> attributeValue_;
  std::uint32_t attributeCount_ = 0;
  std::uint32_t dashCount_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 0;
};

// An entity reference from "&" to ";" inclusive, decoded: "&lt;", "&gt;", "&amp;" and "&quot;"
// give their character; "&#x" and hexadecimal digits of a value below 0x100 give that single byte
// ("&#x;" the byte 0); every other reference is returned unchanged.
AutoUString<UTF8> DecodeXMLEntity(UText<UTF8> reference);
