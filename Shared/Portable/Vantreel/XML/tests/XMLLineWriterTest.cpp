/*
 * Checks the exact bytes the line writer produces in each indentation mode, and which names it
 * refuses. A Document chains the writer to a flattener that joins lines with CR LF, and that to a
 * receiver filling a string. The layout test runs small scripts against such a chain and compares
 * the whole string; the refusal test compares the string before and after a failed call.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Shared/Portable/Vantreel/Data/LineFlattener.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/XML/Errors.h"
#include "Shared/Portable/Vantreel/XML/XMLLineWriter.h"

namespace {

using namespace std::literals;

// A line writer in the given mode, flattened with CR LF into a string.
struct Document {
  // Members are built in declaration order, whatever stands here: bytes, receiver, flattener,
  // writer. Each takes the one before it, so the declarations must keep this order.
  explicit Document(int mode) : writer(flattener, mode) {}
  std::string bytes;
  StringReceiver receiver{bytes};
  LineFlattener flattener{receiver, "\r\n"};
  XMLLineWriter writer;
};

// Returns the caller's own list, so that filling it fits inside a StartDocument or StartElement
// call.
XMLAttributeList& Attributes(XMLAttributeList& list, const char* name, const char* value) {
  list.Append({name, value});
  return list;
}

TEST(XMLLineWriterTest, WritesLinesByIndentationMode) {
  struct Case {
    const char* name;
    int mode;
    std::function<void(XMLLineWriter&)> script;
    std::string expected;
  };
  // An element followed by text in the same parent shows how the modes differ: 0 breaks lines and
  // indents with tabs, 1 only breaks lines, 2 does neither.
  const auto mixed = [](XMLLineWriter& w) {
    w.StartDocument("a");
    w.StartElement("b");
    w.EndElement();
    w.WriteText("text");
    w.EndDocument();
  };
  // Several scripts leave elements open, because EndDocument closes them from the innermost
  // outwards. An end tag gets its own line only after child elements, so <d></d> stays together.
  // Escaping depends on the place: in an attribute the double quote is escaped and bytes above
  // 0x7F pass unchanged, while in text the quote passes and each such byte becomes a reference, as
  // \xC3 becomes &#xc3;.
  const Case cases[] = {
      {"RootAlone", 0,
       [](XMLLineWriter& w) {
         w.StartDocument("root");
         w.EndDocument();
       },
       "<?xml version=\"1.0\"?>\r\n<root></root>"},
      {"URLtoID", 0,
       [](XMLLineWriter& w) {
         XMLAttributeList root, pair;
         w.StartDocument("URLtoID", Attributes(root, "NextID", "3"));
         w.StartElement("UrlToIdPair", Attributes(pair, "ID", "2"));
         w.WriteText("http://h/s?a=1&b=2");
         w.EndDocument();
       },
       "<?xml version=\"1.0\"?>\r\n<URLtoID NextID=\"3\">\r\n\t<UrlToIdPair ID=\"2\">"
       "http://h/s?a=1&amp;b=2</UrlToIdPair>\r\n</URLtoID>"},
      {"DeepEndTagsIndented", 0,
       [](XMLLineWriter& w) {
         w.StartDocument("a");
         w.StartElement("b");
         w.StartElement("c");
         w.StartElement("d");
         w.EndDocument();
       },
       "<?xml version=\"1.0\"?>\r\n<a>\r\n\t<b>\r\n\t\t<c>\r\n\t\t\t<d></d>\r\n\t\t</c>\r\n\t</b>"
       "\r\n</a>"},
      {"MixedMode0", 0, mixed, "<?xml version=\"1.0\"?>\r\n<a>\r\n\t<b></b>\r\ntext</a>"},
      {"MixedMode1", 1, mixed, "<?xml version=\"1.0\"?>\r\n<a>\r\n<b></b>\r\ntext</a>"},
      {"MixedMode2", 2, mixed, "<?xml version=\"1.0\"?><a><b></b>text</a>"},
      {"Encoding", 0,
       [](XMLLineWriter& w) {
         XMLAttributeList none;
         w.StartDocument("r", none, "UTF-8");
         w.EndDocument();
       },
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r></r>"},
      {"Escaping", 2,
       [](XMLLineWriter& w) {
         XMLAttributeList list;
         w.StartDocument("r", Attributes(list, "v", "<&>\"'\xC3\xA9\t\n"));
         w.WriteText("a<b & c>d\"\x80\xC3\xA9\n\x7F");
         w.EndDocument();
       },
       "<?xml version=\"1.0\"?><r v=\"&lt;&amp;&gt;&quot;'\xC3\xA9\t\n\">"
       "a&lt;b &amp; c&gt;d\"&#x80;&#xc3;&#xa9;\n\x7F</r>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document document(c.mode);
    c.script(document.writer);
    // Compared while the writer still exists, so EndDocument itself must have passed everything
    // on.
    EXPECT_EQ(document.bytes, c.expected);
  }
}

TEST(XMLLineWriterTest, RefusesInvalidNamesBeforeWritingAnything) {
  Document document(0);
  document.writer.StartDocument("r");
  const std::string before = document.bytes;
  try {
    document.writer.StartElement("1abc");
    ADD_FAILURE() << "no exception";
  } catch (const InvalidXMLElementName& e) {
    EXPECT_EQ(e.Message(), UText<UTF8>("Unable to write XML element with invalid element name "
                                       "'1abc'"));
  }
  XMLAttributeList list;
  list.Append({"ok", "1"});
  // The bad name comes second: a writer that checked names while writing would already have put
  // out the element and its first attribute.
  list.Append({"a b", "2"});
  try {
    document.writer.StartElement("e", list);
    ADD_FAILURE() << "no exception";
  } catch (const InvalidXMLAttributeName& e) {
    EXPECT_EQ(e.Message(), UText<UTF8>("Unable to write XML element 'e' with invalid attribute "
                                       "name 'a b'"));
  }
  EXPECT_EQ(document.bytes, before);
  document.writer.EndDocument();  // only the root was open
  EXPECT_EQ(document.bytes, before + "</r>");
}

TEST(XMLLineWriterTest, NamesFollowTheByteRule) {
  // Names are judged byte by byte, not by character. A lone \xC3 passes, yet the complete
  // character \xC3\xA9 fails because \xA9 is not a name byte. \xB7 may follow a first byte but not
  // be one.
  for (const auto name : {"ns:a-b.c_1"sv, "_x"sv, "\xC3"sv, "A\xB7"sv, "\xF8\xFF"sv, ":"sv}) {
    EXPECT_TRUE(IsValidXMLName(name)) << name;
  }
  for (const auto name : {""sv, "1abc"sv, "-a"sv, "a b"sv, "a/b"sv, "\xC3\xA9"sv, "\xB7"sv,
                          "\xD7"sv, "a\xF7"sv, ".a"sv}) {
    EXPECT_FALSE(IsValidXMLName(name)) << name;
  }
}

}  // namespace
