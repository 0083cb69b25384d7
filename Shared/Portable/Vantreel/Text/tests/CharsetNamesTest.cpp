/*
 * Checks the two ways of naming a character set: IANACharsetName and DefaultCharsetIANAName, which
 * give the name to announce, and the labels, which compare through an alias table of their own.
 * The two can disagree about one spelling: "utf8" gets the IANA name UTF-8, yet as a label it is
 * not equivalent to "utf-8".
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "Shared/Portable/Vantreel/Text/CharsetNames.h"
#include "Shared/Portable/Vantreel/Text/ICUInitialization.h"

namespace {

TEST(CharsetNamesTest, IANACharsetNameFollowsTheFamiliesBeforeICUData) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"KS_C_5601-1987", "windows-949-2000"},  // ICU's IANA data says EUC-KR
      {"ms949", "windows-949-2000"},
      {"KOREAN", "windows-949-2000"},
      {"MS874", "windows-874-2000"},  // no IANA name in ICU's data
      {"latin1", "ISO-8859-1"},
      {"ISO-8859-1", "ISO-8859-1"},
      {"utf8", "UTF-8"},
      {"ibm-5348_P100-1997", "windows-1252"},
      {"x-not-a-charset", "x-not-a-charset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IANACharsetName(c.name), c.expected);
  }
}

// Under systemd or in a C locale an ICU that follows the locale would pick US-ASCII; start-up makes
// the default UTF-8, the system code page.
TEST(CharsetNamesTest, DefaultCharsetIsUTF8AfterStartUpInACLocale) {
  // The body runs in a child process, so its environment, locale and ICU default do not reach the
  // other tests, and the exit status carries the result back. The variables are set before
  // setlocale(), which reads them when given "".
  EXPECT_EXIT(
      {
        setenv("LANG", "C", 1);
        setenv("LC_ALL", "C", 1);
        std::setlocale(LC_ALL, "");
        const bool started = InitializeICU().Succeeded();
        std::exit(started && DefaultCharsetIANAName() == "UTF-8" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CharsetNamesTest, LabelsCompareThroughTheirAliases) {
  struct Case {
    const char* a;
    const char* b;
    bool equivalent;
  };
  const Case cases[] = {
      {"Latin1", "ISO-8859-1", true},
      {"ASCII", "us-ascii", true},
      {"IBM819", "l1", true},
      {"iso_646.irv:1991", "US", true},
      {"utf-8", "UTF-8", true},
      {"utf-8", "utf8", false},
      {"latin1", "us-ascii", false},
      {"iso-8859-15", "iso-8859-1", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EquivalentLabels(c.a, c.b), c.equivalent);
  }
  EXPECT_EQ(CanonicalLabel("L1").Text(), "iso-8859-1");
  EXPECT_EQ(CanonicalLabel("ANSI_X3.4-1968").Text(), "us-ascii");
  EXPECT_EQ(CanonicalLabel("Shift_JIS").Text(), "shift_jis");
  // A label too long for the fixed storage of the result is refused, not cut, since a cut label
  // could match another name.
  EXPECT_THROW(CanonicalLabel(std::string(49, 'a')), ConstDataCapacityExceeded);
}

}  // namespace
