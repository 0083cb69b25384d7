/*
 * Feeds small documents to ParseXMLTree, or to an XMLParser with an XMLTreeParser as its receiver,
 * and checks the resulting tree or the exception raised. A global test environment starts Xerces
 * before the first test and ends it after the last, so each parser lives between the two. The
 * schema tests write their files into a scratch directory and use a recording entity source to see
 * which external entities the parser asks for.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/XML/Errors.h"
#include "Shared/Portable/Vantreel/XML/ParseXMLTree.h"
#include "Shared/Portable/Vantreel/XML/XMLNesting.h"
#include "Shared/Portable/Vantreel/XML/XMLParser.h"
#include "Shared/Portable/Vantreel/XML/XMLPlatform.h"
#include "Shared/Portable/Vantreel/XML/XMLTreeParser.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// Xerces starts once for the whole test binary, as the service starts it once.
class XMLPlatformEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { InitializeXMLPlatform(); }
  void TearDown() override { TerminateXMLPlatform(); }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object and deletes it; the pointer exists only so that the registration has an initialiser to
// run in.
[[maybe_unused]] ::testing::Environment* const kXMLPlatform =
    ::testing::AddGlobalTestEnvironment(new XMLPlatformEnvironment);

// Renders each attribute as "name=value" in the order of the map, by the bytes of the names: y="2"
// x="1" in the document gives "x=1", "y=2".
std::vector<std::string> AttributesOf(const XMLTreeNode& node) {
  std::vector<std::string> attributes;
  for (const auto& [name, value] : node.Attributes()) {
    attributes.push_back(name.Text().StdString() + "=" + value.Text().StdString());
  }
  return attributes;
}

TEST(ParseXMLTreeTest, BuildsElementsAttributesAndText) {
  const XMLTreeNode a = ParseXMLTree(R"(<a y="2" x="1">t<b/>u</a>)");
  EXPECT_EQ(a.Name(), UText<UTF8>("a"));
  EXPECT_EQ(AttributesOf(a), (std::vector<std::string>{"x=1", "y=2"}));
  // The text before and after the child is joined in the parent, so the tree no longer shows where
  // <b/> stood between "t" and "u".
  EXPECT_EQ(a.Text(), UText<UTF8>("tu"));
  ASSERT_EQ(a.Children().size(), 1u);
  const XMLTreeNode& b = a.Children()[0];
  EXPECT_EQ(b.Name(), UText<UTF8>("b"));
  EXPECT_TRUE(b.Attributes().empty());
  EXPECT_EQ(b.Text().begin(), nullptr);  // the null range

  EXPECT_EQ(a.GetAttribute("x"), UText<UTF8>("1"));
  EXPECT_TRUE(a.HasAttribute("y"));
  EXPECT_FALSE(a.HasAttribute("X"));
  EXPECT_THROW(a.GetAttribute("X"), NoSuchAttribute);
}

TEST(ParseXMLTreeTest, UsesLocalNamesAndKeepsWhitespaceText) {
  const XMLTreeNode prefixed =
      ParseXMLTree(R"(<p:a xmlns:p="urn:x" p:k="v"><p:c>&lt;&#xE9;<![CDATA[&]]></p:c></p:a>)");
  EXPECT_EQ(prefixed.Name(), UText<UTF8>("a"));
  EXPECT_EQ(AttributesOf(prefixed), (std::vector<std::string>{"k=v"}));
  // Three kinds of content end up in one text: the entity reference gives "<", the character
  // reference U+00E9 gives the two UTF-8 bytes C3 A9, and the CDATA section gives "&".
  EXPECT_EQ(prefixed.Children().at(0).Text(), UText<UTF8>("<\xC3\xA9&"));

  // The newline and space before <b> are joined with the newline after </b>; whitespace between
  // elements is not dropped.
  EXPECT_EQ(ParseXMLTree("<a>\n <b></b>\n</a>").Text(), UText<UTF8>("\n \n"));

  // Character data that Xerces hands over in many pieces is joined.
  const std::string longText(100000, 'z');
  EXPECT_EQ(ParseXMLTree("<a>" + longText + "</a>").Text().Length(), longText.size());
}

// The cases are a document without a root, one with two roots, a mismatched end tag, and three
// forms of document type declaration. Each must give the common prefix and end with a position.
TEST(ParseXMLTreeTest, RefusesMalformedDocumentsWithTheirPosition) {
  // Document type declarations are refused before any of their declarations is processed: the
  // entity is never expanded, the external file never opened.
  for (const char* document :
       {"", "<a></a><b></b>", "<a>\n<b></a>", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
        "<!DOCTYPE a SYSTEM 'file:///nonexistent/a.dtd'><a></a>", "<!DOCTYPE a []><a></a>"}) {
    SCOPED_TRACE(document);
    try {
      ParseXMLTree(document);
      ADD_FAILURE() << "no exception";
    } catch (const XMLParsingError& e) {
      const std::string message = e.Message().StdString();
      EXPECT_EQ(message.rfind("XML parsing error: ", 0), 0u) << message;
      // Searched from the end, since the position is the last part of the message and the text
      // before it comes from the parser.
      const std::size_t line = message.rfind(" Line ");
      ASSERT_NE(line, std::string::npos) << message;
      unsigned lineNumber = 0, column = 0;
      char rest = 0;
      // The trailing %c would convert any character after the column number, so a result of
      // exactly 2 shows that the message ends there.
      EXPECT_EQ(std::sscanf(message.c_str() + line, " Line %u, Character %u%c", &lineNumber,
                            &column, &rest),
                2)
          << message;
    }
  }
  try {
    ParseXMLTree("<a>\n<b></a>");
  } catch (const ExceptionPL& e) {  // what every caller catches
    EXPECT_NE(e.Message().View().find("Line 2, Character"), std::string_view::npos);
  }
}

// Gives depth start tags followed by as many end tags: Nested(2) is "<a><a></a></a>".
std::string Nested(std::size_t depth) {
  std::string document;
  for (std::size_t i = 0; i < depth; ++i) {
    document += "<a>";
  }
  for (std::size_t i = 0; i < depth; ++i) {
    document += "</a>";
  }
  return document;
}

// 100,000 nested elements (found by fuzzing) overflowed the stack when the tree was destroyed.
TEST(ParseXMLTreeTest, RefusesElementsNestedDeeperThanTheLimit) {
  // A document exactly at the limit is accepted. The 511 steps down from the root must each find
  // one child and end at an element without children.
  XMLTreeNode deepest = ParseXMLTree(Nested(kMaxXMLNesting));
  for (std::uint32_t depth = 1; depth < kMaxXMLNesting; ++depth) {
    ASSERT_EQ(deepest.Children().size(), 1u);
    // The child lives inside the node being assigned to, so it is first copied into a separate
    // node; the assignment can then discard the old children without touching its source.
    deepest = XMLTreeNode(deepest.Children()[0]);
  }
  EXPECT_TRUE(deepest.Children().empty());

  // Both depths must fail at the same start tag, number 513, which shows that the parse stops at
  // the limit instead of reading on.
  for (const std::size_t depth : {kMaxXMLNesting + 1, 100000u}) {
    SCOPED_TRACE(depth);
    try {
      ParseXMLTree(Nested(depth));
      ADD_FAILURE() << "no exception";
    } catch (const XMLParsingError& e) {
      // Each "<a>" takes three characters, so 513 start tags fill columns 1 to 1539 and the
      // reported position is the column after them, 1540.
      EXPECT_EQ(e.Message().View(),
                "XML parsing error: elements are nested deeper than 512 Line 1, Character 1540");
    }
  }
}

// A reader that hands over one byte at a time and nothing at every other call.
class TricklingReader : public DataReader {
 public:
  explicit TricklingReader(std::string bytes) : bytes_(std::move(bytes)) {}
  void Rewind() override { position_ = 0; }
  bool AtEnd() override { return position_ == bytes_.size(); }
  void ReadSome(MutableByteRange& range) override {
    // The counter is tested first, so it advances on every call: the first, third and fifth calls
    // deliver nothing even though bytes remain. Leaving range.position unmoved is how a call
    // reports that it delivered nothing; only AtEnd tells the end of the data.
    if ((calls_++ % 2 == 0) || AtEnd() || range.position == range.end) {
      return;
    }
    *range.position++ = bytes_[position_++];
  }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
  unsigned calls_ = 0;
};

// A reader that has nothing at hand for a moment must not end the document early.
TEST(XMLParserTest, ReadsFromAReaderThatSometimesHasNothing) {
  XMLTreeParser tree;
  XMLParser parser(tree);
  TricklingReader reader("<r a='1'><c>text</c></r>");
  parser.Parse(reader);
  ASSERT_TRUE(tree.HasRoot());
  const std::unique_ptr<XMLTreeNode> root = tree.TakeRoot();
  EXPECT_EQ(root->GetAttribute("a"), UText<UTF8>("1"));
  EXPECT_EQ(root->Children().at(0).Text(), UText<UTF8>("text"));
}

// The type of "entry" is defined only in the included part, so this schema can judge an entry only
// when the include has been resolved.
const char kSchema[] = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:include schemaLocation="part.xsd"/>
  <xs:element name="index">
    <xs:complexType>
      <xs:sequence><xs:element name="entry" type="entryType" maxOccurs="unbounded"/></xs:sequence>
    </xs:complexType>
  </xs:element>
</xs:schema>)";
// The size attribute is both required and unsigned, which gives the test two ways to break an
// entry: leaving size out, or setting it to -1.
const char kPart[] = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:complexType name="entryType">
    <xs:attribute name="size" type="xs:unsignedInt" use="required"/>
  </xs:complexType>
</xs:schema>)";

// Hands out the included schema part and records what was asked for.
class PartSource : public XMLEntitySource {
 public:
  std::vector<std::string> asked;
  // Assigning a new reader makes each request start at the beginning of the part. The returned
  // reference points to the member, so the source must outlive its use, and the next request
  // replaces what it reads.
  DataReader& Resolve(UText<UTF8> publicId, UText<UTF8> systemId) override {
    asked.push_back(publicId.StdString() + "|" + systemId.StdString());
    reader_ = ConstDataReader(UText<UTF8>(kPart));
    return reader_;
  }

 private:
  ConstDataReader reader_;
};

// Runs one valid and three invalid documents with the include served by PartSource, then repeats
// the check with the include on disk, and last tries schema files that are missing or malformed.
TEST(XMLParserTest, ValidatesAgainstASchemaFile) {
  const ScratchDirectory scratch;
  WriteFile(scratch.Path("index.xsd"), kSchema);
  const FileLocation schema = scratch.Location("index.xsd");
  struct Case {
    const char* document;
    bool valid;
  };
  for (const Case& c :
       {Case{"<index><entry size='1'/><entry size='2'/></index>", true},
        Case{"<index><entry/></index>", false}, Case{"<index><entry size='-1'/></index>", false},
        Case{"<index><other/></index>", false}}) {
    SCOPED_TRACE(c.document);
    PartSource part;
    XMLTreeParser tree;
    ConstDataReader document{UText<UTF8>(c.document)};
    if (c.valid) {
      // The schema is loaded in the constructor and the document read in Parse, so a fresh parser
      // and source for each case keep the count of requests separate.
      XMLParser(tree, &schema, &part).Parse(document);
      EXPECT_EQ(tree.TakeRoot()->Children().size(), 2u);
    } else {
      EXPECT_THROW(XMLParser(tree, &schema, &part).Parse(document), XMLParsingError);
    }
    // Checked for the invalid documents too: the part was requested there as well, so the schema
    // had its include when the document was refused.
    ASSERT_EQ(part.asked.size(), 1u);  // the include, read through the entity source
    // Only the last eight characters, the length of "part.xsd", are compared, because the system
    // id may carry a path in front of the file name.
    EXPECT_EQ(part.asked[0].substr(part.asked[0].size() - 8), "part.xsd") << part.asked[0];
  }

  // Without an entity source Xerces reads the include beside the schema file itself.
  WriteFile(scratch.Path("part.xsd"), kPart);
  EXPECT_EQ(ParseXMLTree("<index><entry size='7'/></index>", &schema).Children().size(), 1u);
  EXPECT_THROW(ParseXMLTree("<index><entry/></index>", &schema), XMLParsingError);

  const FileLocation missing = scratch.Location("missing.xsd");
  // The file is opened before Xerces sees it, so a missing schema raises the file layer's error
  // and not a parsing error; the broken one below opens and then fails as XML.
  EXPECT_THROW(ParseXMLTree("<index/>", &missing), FileNotFoundError);
  WriteFile(scratch.Path("broken.xsd"), "<xs:schema");
  const FileLocation broken = scratch.Location("broken.xsd");
  EXPECT_THROW(ParseXMLTree("<index/>", &broken), XMLParsingError);
}

// Schema locations in a document from outside would make the reader open any file or URL it names
// (found by fuzzing under strace): they are never loaded, with or without a schema of our own.
TEST(XMLParserTest, LoadsNoSchemaThatADocumentNames) {
  // The hinted file really exists but holds no schema. A request for it would go through the
  // entity source and show up in the names it recorded.
  const ScratchDirectory scratch;
  WriteFile(scratch.Path("index.xsd"), kSchema);
  WriteFile(scratch.Path("hint.xsd"), "not a schema");
  const FileLocation schema = scratch.Location("index.xsd");
  // Both hint attributes are used: one names a schema for elements without a namespace, such as
  // "index", the other pairs the namespace urn:x with a file.
  const std::string hints =
      " xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xsi:noNamespaceSchemaLocation='" +
      scratch.Path("hint.xsd") + "' xsi:schemaLocation='urn:x " + scratch.Path("hint.xsd") + "'";
  // The cast gives both entries the same pointer type, without which the braced list has no single
  // element type to deduce.
  for (const FileLocation* withSchema : {static_cast<const FileLocation*>(nullptr), &schema}) {
    SCOPED_TRACE(withSchema == nullptr ? "no schema" : "schema");
    PartSource part;
    XMLTreeParser tree;
    const std::string text = "<index" + hints + "><entry size='1'/></index>";
    ConstDataReader document{UText<UTF8>(text)};
    XMLParser(tree, withSchema, &part).Parse(document);
    EXPECT_EQ(tree.TakeRoot()->Children().size(), 1u);
    // With a schema of our own, the list may rightly hold its include, so the test looks for the
    // hinted name instead of expecting no requests.
    for (const std::string& asked : part.asked) {
      EXPECT_EQ(asked.find("hint.xsd"), std::string::npos) << asked;
    }
  }
}

}  // namespace
