/*
 * Checks the exact text XMLWriter puts into a string builder: layout, attributes, and the choice
 * between CDATA and escaping. Every test goes through Written, which runs a script of writer calls
 * in a given mode and returns the result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/XML/XMLWriter.h"

namespace {

// Line break escaping is set before the script runs, so it holds for everything the script writes.
std::string Written(int mode, bool escapeLineBreaks,
                    const std::function<void(XMLWriter&)>& script) {
  UStringBuilder<UTF8> output;
  XMLWriter writer(output, mode);
  writer.SetLineBreakEscaping(escapeLineBreaks);
  script(writer);
  return output.Text().StdString();
}

TEST(XMLWriterTest, WritesTheDownloadReportLayout) {
  const std::string report = Written(0, false, [](XMLWriter& w) {
    // False puts encoding="UTF-8" into the declaration and true leaves it out; EndDocument(true)
    // ends the text without a final line break.
    w.StartDocument(false);
    w.StartElement("DownloadReport");
    w.StartElement("ActionDownload");
    w.StartElement("ActionID");
    w.WriteEscapedText("12");
    w.EndElement();
    w.EndElement();
    w.EndElement();
    w.EndDocument(true);
  });
  EXPECT_EQ(report,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DownloadReport>\n\t<ActionDownload>\n"
            "\t\t<ActionID>12</ActionID>\n\t</ActionDownload>\n</DownloadReport>");
}

TEST(XMLWriterTest, ChoosesCDATAOrEscapesText) {
  struct Case {
    const char* text;
    bool escapeLineBreaks;
    const char* expected;
  };
  // Text containing '<' goes into a CDATA section unless it also contains "]]>", which would end
  // the section early; then it is escaped instead. With line break escaping on, CDATA is not used,
  // since references are not recognised inside it.
  const Case cases[] = {
      {"a<b", false, "<![CDATA[a<b]]>"},
      {"x]]>y<", false, "x]]&gt;y&lt;"},
      {"plain \"\xC3\xA9\"\r\n", false, "plain \"\xC3\xA9\"\r\n"},
      {"", false, ""},
      {"a<b", true, "a&lt;b"},
      {"\r\n&", true, "&#xd;&#xa;&amp;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Written(2, c.escapeLineBreaks,
                      [&](XMLWriter& w) {
                        w.StartElement("t");
                        w.WriteText(c.text);
                        w.EndElement();
                      }),
              std::string("<t>") + c.expected + "</t>");
  }
}

TEST(XMLWriterTest, AddsAttributesWhileTheStartTagIsOpen) {
  EXPECT_EQ(Written(0, false,
                    [](XMLWriter& w) {
                      w.StartDocument(true);
                      w.StartElement("e");
                      // The start tag stays open after StartElement, and the next element or text
                      // closes it. The line break in this value stays as it is because escaping is
                      // off.
                      w.WriteAttribute("k", "say \"<a&b>\"\n");
                      w.WriteAttribute("hashAlgorithm", "sha256");
                      w.StartElement("empty");
                      w.EndElement();
                      w.WriteBool(false);
                      w.EndDocument(false);
                    }),
            "<?xml version=\"1.0\"?>\n<e k=\"say &quot;&lt;a&amp;b&gt;&quot;\n\" "
            "hashAlgorithm=\"sha256\">\n\t<empty></empty>\nfalse</e>\n");
  // Without StartDocument the output begins with a line break, because in this mode a start tag
  // puts one before itself.
  EXPECT_EQ(Written(1, true,
                    [](XMLWriter& w) {
                      w.StartElement("e");
                      w.WriteAttribute("k", "1\r\n2");
                      w.StartElement("f");
                      w.EndElement();
                      w.EndElement();
                    }),
            "\n<e k=\"1&#xd;&#xa;2\">\n<f></f>\n</e>");
}

}  // namespace
