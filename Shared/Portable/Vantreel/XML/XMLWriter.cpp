/*
 * Produces XML text piece by piece, with lastOutput_ as the state that decides what must come
 * before the next piece: a pending ">" or a line break. StartElement leaves its tag open for
 * WriteAttribute, and the next element, text or end tag closes it through CloseStartTag. The stack
 * of open names supplies both the end tags and the indentation depth.
 */
#include "Shared/Portable/Vantreel/XML/XMLWriter.h"

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/XML/XMLTextLayout.h"

void XMLWriter::StartDocument(bool omitEncoding) {
  output_->Begin(UTF8());
  Write(omitEncoding ? "<?xml version=\"1.0\"?>" : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

void XMLWriter::StartElement(UText<UTF8> name) {
  CloseStartTag();
  // Counted before the name is pushed, so in mode 0 the root gets no TAB and its child gets one.
  LineBreak(openElements_.size());
  Write("<");
  Write(name);
  openElements_.emplace_back(name);
  lastOutput_ = Output::kOpenStartTag;
}

void XMLWriter::WriteAttribute(UText<UTF8> name, UText<UTF8> value) {
  VYD_REQUIRE(lastOutput_ == Output::kOpenStartTag);
  Write(" ");
  Write(name);
  Write("=\"");
  WriteEscaped(value, true);
  Write("\"");
}

void XMLWriter::WriteEscapedText(UText<UTF8> text) {
  TextPreamble();
  WriteEscaped(text, false);
  lastOutput_ = Output::kText;
}

// The text must not hold "]]>", which would end the section early; WriteText checks this before it
// chooses CDATA.
void XMLWriter::WriteCDATA(UText<UTF8> text) {
  TextPreamble();
  Write("<![CDATA[");
  Write(text);
  Write("]]>");
  lastOutput_ = Output::kText;
}

void XMLWriter::WriteText(UText<UTF8> text) {
  const std::string_view bytes = text.View();
  // A CDATA section cannot hold character references, so line-break escaping rules it out. "a<b"
  // becomes <![CDATA[a<b]]>, while "<]]>" is written as "&lt;]]&gt;".
  if (!escapeLineBreaks_ && bytes.find_first_of("<&>") != std::string_view::npos &&
      bytes.find("]]>") == std::string_view::npos) {
    WriteCDATA(text);
  } else {
    WriteEscapedText(text);
  }
}

void XMLWriter::WriteBool(bool flag) { WriteEscapedText(flag ? "true" : "false"); }

void XMLWriter::EndElement() {
  VYD_REQUIRE(!openElements_.empty());
  CloseStartTag();
  if (lastOutput_ == Output::kEndTag) {
    // One less than the open count, because this element is still on the stack; its end tag lines
    // up with its start tag.
    LineBreak(openElements_.size() - 1);
  }
  Write("</");
  Write(openElements_.back());
  Write(">");
  lastOutput_ = Output::kEndTag;
  openElements_.pop_back();
}

void XMLWriter::EndDocument(bool noFinalLineBreak) {
  while (!openElements_.empty()) {
    EndElement();
  }
  if (!noFinalLineBreak) {
    Write("\n");
  }
  output_->End();
}

void XMLWriter::CloseStartTag() {
  if (lastOutput_ == Output::kOpenStartTag) {
    Write(">");
    lastOutput_ = Output::kStartTag;
  }
}

void XMLWriter::TextPreamble() {
  CloseStartTag();
  if (lastOutput_ == Output::kEndTag) {
    LineBreak(0);
  }
}

void XMLWriter::LineBreak(std::size_t tabs) {
  WriteLineBreak(
      indentationMode_, tabs, [this] { Write("\n"); }, [this](UText<UTF8> piece) { Write(piece); });
}

void XMLWriter::WriteEscaped(UText<UTF8> text, bool inAttribute) {
  const auto replacement = [this, inAttribute](char byte, char*) {
    switch (byte) {
      case '<':
        return UText<UTF8>("&lt;");
      case '&':
        return UText<UTF8>("&amp;");
      case '>':
        return UText<UTF8>("&gt;");
      case '"':
        return inAttribute ? UText<UTF8>("&quot;") : UText<UTF8>();
      case '\r':
        // An XML reader normalises a literal CR to LF, so only the reference brings a CR back. The
        // null range keeps the byte as it is.
        return escapeLineBreaks_ ? UText<UTF8>("&#xd;") : UText<UTF8>();
      case '\n':
        return escapeLineBreaks_ ? UText<UTF8>("&#xa;") : UText<UTF8>();
      default:
        return UText<UTF8>();
    }
  };
  WriteReplacingBytes(text, replacement, [this](UText<UTF8> piece) { Write(piece); });
}
