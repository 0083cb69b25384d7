/*
 * Checks two parsers: one that reports a document as virtual calls, and one that builds a tree of
 * elements. EventRecorder turns the calls into strings, so a whole parse can be compared with a
 * list of expected lines, and a parse in two pieces with a parse in one. The tree tests read back
 * what the line writer produced, then look at unfinished documents, at a parser fed more than once
 * and at the nesting limit. Parse may be called repeatedly on one parser, which keeps its place in
 * the document between calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/Data/LineFlattener.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/XML/Errors.h"
#include "Shared/Portable/Vantreel/XML/SimpleXMLParserPL.h"
#include "Shared/Portable/Vantreel/XML/XMLLineWriter.h"
#include "Shared/Portable/Vantreel/XML/XMLNesting.h"
#include "Shared/Portable/Vantreel/XML/XMLTreeParserPL.h"

namespace {

using namespace std::string_literals;

using Events = std::vector<std::string>;

// Records every event as a line: "<name a=v ...>", "</name>", "'text'", "?name a=v".
class EventRecorder : public SimpleXMLParserPL {
 public:
  Events events;
  void StartElement(UText<UTF8> name, const XMLAttributePointers& attributes) override {
    events.push_back("<" + name.StdString() + Attributes(attributes) + ">");
  }
  void EndElement(UText<UTF8> name) override { events.push_back("</" + name.StdString() + ">"); }
  void Text(UText<UTF8> text) override { events.push_back("'" + text.StdString() + "'"); }
  void ProcessingInstruction(UText<UTF8> name, const XMLAttributePointers& attributes) override {
    // No '?' is added here: the name arrives with its own, as the expected "?xml version=1.0"
    // shows.
    events.push_back(name.StdString() + Attributes(attributes));
  }

 private:
  static std::string Attributes(const XMLAttributePointers& attributes) {
    std::string text;
    // Every attribute brings its own leading space, so an element without attributes is recorded
    // as plain "<b>".
    for (const SharedTextPair* attribute : attributes) {
      text += " " + attribute->name.Text().StdString() + "=" + attribute->value.Text().StdString();
    }
    return text;
  }
};

// Uses a new recorder for each document, so no parser state carries over from one case to the
// next.
Events EventsOf(const std::string& document) {
  EventRecorder recorder;
  recorder.Parse(document);
  return recorder.events;
}

TEST(SimpleXMLParserPLTest, ReportsWhatItsRulesRead) {
  struct Case {
    std::string document;
    Events events;
  };
  // In element text each decoded reference is an event of its own, so "t&amp;u" gives three; in an
  // attribute it simply joins the value. A hex reference stands for one byte: &#xc3; and &#xa9;
  // arrive separately, and &#x; without digits gives a zero byte, whose expected string needs an
  // explicit length of 3. What the parser does not decode, such as &#x100;, the decimal &#65; or
  // &apos;, comes through as written.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>", {"?xml version=1.0"}},
      {"<e x='1' q='say \"hi\"' k = \"v\">", {"<e x=1 q=say \"hi\" k =v>"}},
      {"<a>t&amp;u</a>", {"<a>", "'t'", "'&'", "'u'", "</a>"}},
      {"<a>&#xc3;&#xa9;&#x41;&#x0041;&#x;</a>",
       {"<a>", "'\xC3'", "'\xA9'", "'A'", "'A'", std::string("'\0'", 3), "</a>"}},
      {"<a>&#x100;&#65;&apos;&nbsp;&lt;&gt;&quot;</a>",
       {"<a>", "'&#x100;'", "'&#65;'", "'&apos;'", "'&nbsp;'", "'<'", "'>'", "'\"'", "</a>"}},
      {"<a v=\"&lt;&amp;&#xc3;&#xa9;&quot;x\">", {"<a v=<&\xC3\xA9\"x>"}},
      {"<a><![CDATA[a<b]]></a>", {"<a>", "'a<b'", "</a>"}},
      {"<a><![CDATA[x]]]></a>", {"<a>", "'x]'", "</a>"}},
      {"<a>1<!-- c -->2</a>", {"<a>", "'1'", "'2'", "</a>"}},
      {"<a>\r\n\t<b></b>\r\n</a>", {"<a>", "'\r\n\t'", "<b>", "</b>", "'\r\n'", "</a>"}},
      {"<a>tail", {"<a>"}},  // text after the last tag stays unreported
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(EventsOf(c.document), c.events);
  }
}

TEST(SimpleXMLParserPLTest, GivesTheSameEventsWhereverTheInputIsSplit) {
  const std::string document =
      "<?xml version=\"1.0\"?>\r\n<r n='1' m=\"a&amp;b\">x&lt;y<!-- -- c --><![CDATA[c]]d]]>"
      "\r\n\t<c k=\"&#xc3;&#xa9;\">&#xc3;&#xa9;</c>\r\n</r>";
  const Events whole = EventsOf(document);
  // Pins the reference result first, since the loop below only shows that split parses agree with
  // it.
  ASSERT_EQ(whole.size(), 14u);
  // Both ends are included, so one of the two pieces is empty at split 0 and at the full size. The
  // splits between them fall inside tags, attribute values, references, the comment and the CDATA
  // end, where the parser must carry a half-read construct into the next call.
  for (std::size_t split = 0; split <= document.size(); ++split) {
    SCOPED_TRACE(split);
    EventRecorder recorder;
    recorder.Parse(UText<UTF8>(document.data(), document.data() + split));
    recorder.Parse(UText<UTF8>(document.data() + split, document.data() + document.size()));
    // Text pieces may be cut differently at the split; join neighbouring text events.
    const auto joined = [](const Events& events) {
      Events result;
      for (const std::string& event : events) {
        if (!result.empty() && event[0] == '\'' && result.back()[0] == '\'') {
          // Drops the closing quote of the earlier event and the opening quote of the later one:
          // 'x' followed by '<' becomes 'x<'.
          result.back() = result.back().substr(0, result.back().size() - 1) + event.substr(1);
        } else {
          result.push_back(event);
        }
      }
      return result;
    };
    // The unsplit events are joined too, because x&lt;y is several neighbouring text events even
    // without a split.
    EXPECT_EQ(joined(recorder.events), joined(whole));
  }
}

TEST(XMLTreeParserPLTest, ReadsBackWhatTheLineWriterWrote) {
  // Holds the markup characters, both kinds of quote, a space, and a two-byte and a three-byte
  // UTF-8 character, so the round trip covers escaping in attributes as well as in text.
  const std::string tricky = "<&>\"' \xC3\xA9\xE2\x82\xAC";
  std::string file;
  {
    StringReceiver receiver(file);
    LineFlattener flattener(receiver, "\r\n");
    XMLLineWriter writer(flattener, 0);
    XMLAttributeList rootAttributes;
    rootAttributes.Append({"NextID", "3"});
    writer.StartDocument("URLtoID", rootAttributes);
    for (const char* id : {"1", "2"}) {
      XMLAttributeList attributes;
      attributes.Append({"ID", id});
      attributes.Append({"Note", tricky});
      writer.StartElement("UrlToIdPair", attributes);
      // The id at the end makes the two texts differ, so children that were swapped or merged
      // would show.
      writer.WriteText(tricky + id);
      writer.EndElement();
    }
    writer.EndDocument();
  }
  XMLTreeParserPL parser;
  parser.Parse(file);
  // Must stop the test on failure, because Root() is dereferenced next and is null when no element
  // was read.
  ASSERT_TRUE(parser.IsComplete());
  XMLElementPL& root = *parser.Root();
  EXPECT_EQ(root.Name(), UText<UTF8>("URLtoID"));
  EXPECT_EQ(root.GetAttribute("nextid"), UText<UTF8>("3"));  // names compare ignoring case
  EXPECT_FALSE(root.HasAttribute("ID"));
  // An absent attribute reads as a text whose begin is null, rather than as an error.
  EXPECT_EQ(root.GetAttribute("ID").begin(), nullptr);
  ASSERT_EQ(root.Children().size(), 2u);
  int index = 0;
  for (const XMLElementPL& child : root.Children()) {
    const std::string id = std::to_string(++index);
    EXPECT_EQ(child.Name(), UText<UTF8>("UrlToIdPair"));
    ASSERT_EQ(child.Attributes().size(), 2u);
    EXPECT_EQ(child.Attributes()[0].value.Text(), UText<UTF8>(id));
    EXPECT_EQ(child.GetAttribute("Note"), UText<UTF8>(tricky));
    EXPECT_EQ(child.Text(), UText<UTF8>(tricky + id));
  }
}

TEST(XMLTreeParserPLTest, ShowsATruncatedDocumentAsIncomplete) {
  XMLTreeParserPL truncated;
  // Only <b> is closed, which leaves <a> as the one open element.
  truncated.Parse("<?xml version=\"1.0\"?><a><b></b>");
  EXPECT_FALSE(truncated.IsComplete());
  EXPECT_EQ(truncated.OpenElementCount(), 1u);

  XMLTreeParserPL prologOnly;
  // A prolog makes no element, so the document counts as incomplete although nothing is open.
  prologOnly.Parse("<?xml version=\"1.0\"?>");
  EXPECT_EQ(prologOnly.Root(), nullptr);
  EXPECT_FALSE(prologOnly.IsComplete());
}

// A second document fed to the same parser reuses the tree: children it does not reach are gone.
TEST(XMLTreeParserPLTest, ReusesTheTreeForASecondDocument) {
  XMLTreeParserPL parser;
  parser.Parse("<a x='1'>old<b>1</b><c>2</c><d>3</d></a>");
  // The second document has less of everything: no root attribute, no root text and one child
  // instead of three. Anything left from the first would show, and the child's text must be
  // replaced, not appended to the old "1".
  parser.Parse("<z><y k='v'>new</y></z>");
  ASSERT_TRUE(parser.IsComplete());
  XMLElementPL& root = *parser.Root();
  EXPECT_EQ(root.Name(), UText<UTF8>("z"));
  EXPECT_TRUE(root.Attributes().empty());
  EXPECT_EQ(root.Text(), UText<UTF8>(""));
  ASSERT_EQ(root.Children().size(), 1u);
  EXPECT_EQ(root.Children()[0].Name(), UText<UTF8>("y"));
  EXPECT_EQ(root.Children()[0].Text(), UText<UTF8>("new"));
  EXPECT_EQ(root.Children()[0].GetAttribute("k"), UText<UTF8>("v"));
}

// The children a reused tree appended were not counted by the reuse cursor, so the next child
// took an appended one's place and reading the tree freed elements still open. The fuzzer's input
// reads the tree while the second document's <b> and <c> are open.
TEST(XMLTreeParserPLTest, ASecondDocumentKeepsEveryChildEvenWhenReadMidway) {
  XMLTreeParserPL parser;
  parser.Parse("<r><a>1</a></r>");
  // The first document left one child to reuse; <b> and <c> have to be added after it.
  parser.Parse("<r><a>1</a><b>2</b><c>3</c></r>");
  ASSERT_TRUE(parser.IsComplete());
  std::vector<std::string> names;
  for (const XMLElementPL& child : parser.Root()->Children()) {
    names.push_back(child.Name().StdString() + "=" + child.Text().StdString());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a=1", "b=2", "c=3"}));

  XMLTreeParserPL midway;
  midway.Parse(HexDecode("3c723e3c613e3c2f613e3c2f723e3c723e3c613e3c2f613e3c623e3c633e00783c"));
  ASSERT_EQ(midway.Root()->Children().size(), 2u);
  // Finishes the end tag whose '<' closed the previous input, so the parser resumes in the middle
  // of a tag after its tree was read.
  midway.Parse("/c></b></r>");
  ASSERT_TRUE(midway.IsComplete());
  std::vector<XMLElementPL>& children = midway.Root()->Children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[1].Name(), UText<UTF8>("b"));
  ASSERT_EQ(children[1].Children().size(), 1u);
  // The s suffix keeps the zero byte at the front; a plain literal would end before it and compare
  // as empty.
  EXPECT_EQ(children[1].Children()[0].Text(), UText<UTF8>("\0x"s));
}

// 300,000 nested elements (found by fuzzing) overflowed the stack when the tree was destroyed.
TEST(XMLTreeParserPLTest, RefusesElementsNestedDeeperThanTheLimit) {
  const auto nested = [](std::size_t depth) {
    std::string document = "<?xml version=\"1.0\"?>\n";
    for (std::size_t i = 0; i < depth; ++i) {
      document += "<a>";
    }
    for (std::size_t i = 0; i < depth; ++i) {
      document += "</a>";
    }
    return document;
  };
  XMLTreeParserPL deepest;
  deepest.Parse(nested(kMaxXMLNesting));
  EXPECT_TRUE(deepest.IsComplete());

  // Both depths give the same message, because parsing stops at the first tag beyond the limit:
  // with a limit of 512 that is the 513th "<a>", which ends at character 513 * 3 = 1539.
  for (const std::size_t depth : {kMaxXMLNesting + 1, 300000u}) {
    SCOPED_TRACE(depth);
    XMLTreeParserPL parser;
    try {
      parser.Parse(nested(depth));
      ADD_FAILURE() << "no exception";
    } catch (const XMLParsingError& e) {
      EXPECT_EQ(e.Message().View(),
                "XML parsing error: elements are nested deeper than 512 Line 2, Character 1539");
    }
  }
}

}  // namespace
