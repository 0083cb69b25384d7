#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/XML/Errors.h"
#include "Shared/Portable/Vantreel/XML/ParseXMLTree.h"
#include "Shared/Portable/Vantreel/XML/XMLParser.h"
#include "Shared/Portable/Vantreel/XML/XMLPlatform.h"
#include "Shared/Portable/Vantreel/XML/XMLTreeParser.h"

namespace {

// Xerces starts once for the whole test binary, as the service starts it once.
class XMLPlatformEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { InitializeXMLPlatform(); }
  void TearDown() override { TerminateXMLPlatform(); }
};
[[maybe_unused]] ::testing::Environment* const kXMLPlatform =
    ::testing::AddGlobalTestEnvironment(new XMLPlatformEnvironment);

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
  EXPECT_EQ(prefixed.Children().at(0).Text(), UText<UTF8>("<\xC3\xA9&"));

  EXPECT_EQ(ParseXMLTree("<a>\n <b></b>\n</a>").Text(), UText<UTF8>("\n \n"));

  // Character data that Xerces hands over in many pieces is joined.
  const std::string longText(100000, 'z');
  EXPECT_EQ(ParseXMLTree("<a>" + longText + "</a>").Text().Length(), longText.size());
}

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
      const std::size_t line = message.rfind(" Line ");
      ASSERT_NE(line, std::string::npos) << message;
      unsigned lineNumber = 0, column = 0;
      char rest = 0;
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

// A reader that hands over one byte at a time and nothing at every other call.
class TricklingReader : public DataReader {
 public:
  explicit TricklingReader(std::string bytes) : bytes_(std::move(bytes)) {}
  void Rewind() override { position_ = 0; }
  bool AtEnd() override { return position_ == bytes_.size(); }
  void ReadSome(MutableByteRange& range) override {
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

}  // namespace
