/*
 * Checks how request parameters are gathered from a query string, a form body or a multipart body
 * into one map from name to values. Most cases build a CGIParameterMgr, through FromBody when
 * there is a body, and compare the text Dump makes of the whole map, so a parameter too many shows
 * up as well as one missing. The last test covers the size limit, both as an argument and as read
 * from the configuration.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CGIParameterMgr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// "name=[v1,v2](side)" per parameter, in map order.
std::string Dump(const CGIParameterMgr& parameters) {
  // Each parameter ends with a blank, so expected texts do too, and an empty map gives an empty
  // text.
  std::string out;
  for (const auto& [name, parameter] : parameters.Parameters()) {
    out += name.Text().StdString() + "=[";
    for (std::size_t i = 0; i < parameter.Values().size(); ++i) {
      out += (i == 0 ? "" : ",") + parameter.Values()[i].Text().StdString();
    }
    out += "](" + parameter.RawText().StdString() + ") ";
  }
  return out;
}

// The default limit is 100 MiB (104,857,600 bytes), far above the bodies used here, so only a test
// that passes its own limit can reach it.
CGIParameterMgr FromBody(const std::string& body, const char* contentType,
                         std::uint64_t bodyLimit = 100u << 20) {
  ConstDataReader reader(UText<UTF8>(body.data(), body.data() + body.size()));
  return CGIParameterMgr(reader, contentType, bodyLimit);
}

TEST(CGIParameterMgrTest, QueryParametersKeepEveryValueInOrder) {
  // The two values of "a" are kept under one name, "e=" leaves no entry because its value is
  // empty, and in "a+b%21" the plus becomes a blank and %21 an exclamation mark.
  const CGIParameterMgr parameters(URLInfo("/cgi/p?a=1&b=2&a=3&n=42&e=&v=a+b%21"));
  EXPECT_EQ(Dump(parameters), "a=[1,3]() b=[2]() n=[42]() v=[a b!]() ");
  EXPECT_EQ(parameters.ScriptURL(), "/cgi/p");
  EXPECT_THROW(parameters.Get("a"), MoreThanOneURLValue);
  EXPECT_EQ(parameters.Get("b"), "2");
  EXPECT_EQ(parameters.GetNumber("n"), 42u);
  EXPECT_EQ(parameters.GetNumber64Or("zz", -5), -5);
  EXPECT_EQ(parameters.GetOr("zz"), "");
  EXPECT_FALSE(parameters.Contains("e"));
  // EXPECT_THROW would check only the type; the message is wanted too, and FAIL keeps a call that
  // returns from passing unnoticed.
  try {
    parameters.Get("zz");
    FAIL() << "no failure";
  } catch (const URLParameterNotFound& e) {
    EXPECT_EQ(e.Message().StdString(), "Parameter \"zz\" not found.");
  }
  EXPECT_THROW(parameters.GetNumber64("zz"), URLParameterNotFound);
  EXPECT_EQ(CGIParameterMgr(URLInfo("/plain")).ScriptURL(), "/plain");
}

TEST(CGIParameterMgrTest, FormBodiesMayEndWithOneLineBreakOnly) {
  EXPECT_EQ(Dump(FromBody("x=&b=2\r\n", "application/x-www-form-urlencoded")), "b=[2]() ");
  EXPECT_EQ(Dump(FromBody("a=1;b=%41", "")), "a=[1]() b=[A]() ");
  // Refused in turn: a break between parameters as CR LF or as a bare LF, two breaks at the end,
  // and a CR without its LF.
  for (const char* body : {"a=1\r\nb=2", "a=1\nb=2", "a=1\r\n\r\n", "a=1\r"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(FromBody(body, ""), InvalidParameterString);
  }
}

const char kForm[] =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"field\"\r\n"
    "\r\n"
    "value one\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line 1\r\n"
    "\r\n"
    "line 2\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"lower\"\r\n"
    "content-type: text/plain\r\n"
    "\r\n"
    "x\r\n"
    "--XyZ--\r\n";

// In the last body, skipping the byte after ";" eats the "n" of "name", so "v" lands under the
// empty name. In "name=ab" the "a" is skipped and the name runs on to the next quote, losing its
// line break: "bcd". That part is found although a closing "--B--" stands before it.
TEST(CGIParameterMgrTest, MultipartFormsGiveFieldsFileNamesAndContentTypes) {
  // The preamble is ignored, the blank line inside the upload is lost, and the lower-case
  // "content-type" of the last field is not taken as its side text. The file's name becomes a
  // parameter of its own, wr__filename.
  EXPECT_EQ(Dump(FromBody(kForm, "multipart/form-data; boundary=XyZ")),
            "field=[value one]() lower=[x]() upload=[line 1\nline 2](text/plain) "
            "wr__filename=[a.txt]() ");

  // A quoted boundary is searched with its quotes.
  EXPECT_EQ(Dump(FromBody(kForm, "multipart/form-data; boundary=\"XyZ\"")), "");
  std::string quoted = kForm;
  // The replacement is 7 characters long, so the search goes on just behind it.
  for (std::size_t at = quoted.find("--XyZ"); at != std::string::npos;
       at = quoted.find("--XyZ", at + 7)) {
    quoted.replace(at, 5, "--\"XyZ\"");
  }
  EXPECT_EQ(Dump(FromBody(quoted, "multipart/form-data; boundary=\"XyZ\"")),
            "field=[value one]() lower=[x]() upload=[line 1\nline 2](text/plain) "
            "wr__filename=[a.txt]() ");

  // The byte after ";" and after "=" is skipped whatever it is.
  EXPECT_EQ(Dump(FromBody("--B\r\nContent-Disposition: form-data;name=\"f\"\r\n\r\nv\r\n--B--\r\n"
                          "--B\r\nContent-Disposition: form-data; name=ab\r\ncd\"\r\n\r\nw\r\n"
                          "--B--\r\n",
                          "multipart/form-data; boundary=B")),
            "=[v]() bcd=[w]() ");
}

TEST(CGIParameterMgrTest, AddedValuesJoinAnExistingNameAndKeepItsSideText) {
  CGIParameterMgr parameters;
  parameters.AddValue("f", "1", "text/plain");
  parameters.AddValue("f", "2", "text/html");
  // An empty value adds nothing, not even to a name that exists.
  parameters.AddValue("f", "", "ignored");
  EXPECT_EQ(Dump(parameters), "f=[1,2](text/plain) ");
}

TEST(CGIParameterMgrTest, BodyOverTheGivenLimitIsRefusedBeforeParsing) {
  ScratchDirectory scratch;
  const std::string large = "a=" + std::string(2 * 1024 * 1024, 'x');
  EXPECT_EQ(FromBody(large, "").Get("a").Length(), 2u * 1024 * 1024);

  // A body of exactly the limit is accepted; its value is 2 bytes shorter because of "a=".
  EXPECT_EQ(FromBody(large.substr(0, 1024 * 1024), "", 1024 * 1024).Get("a").Length(),
            1024u * 1024 - 2);
  try {
    FromBody(large, "", 1024 * 1024);
    FAIL() << "no refusal";
  } catch (const HTTPBodySizeLimitReached& e) {
    EXPECT_EQ(e.Message().StdString(),
              "The request cannot be fulfilled because the maximum size for the HTTP body has "
              "been reached.");
  }
  // The setting, in MB; 4,096 MB does not wrap to a limit of 0 bytes.
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "BodySizeLimit",
                                       "1"));
  EXPECT_EQ(GetHTTPServerBodySizeLimit(), 1'048'576u);
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "BodySizeLimit",
                                       "4096"));
  // 4,096 MB is 2^32 bytes, one more than 32 bits hold, so the result stops at the largest 32-bit
  // value.
  EXPECT_EQ(GetHTTPServerBodySizeLimit(), 4'294'967'295u);
}

}  // namespace
