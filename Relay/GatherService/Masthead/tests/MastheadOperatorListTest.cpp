/*
 * Runs ParseOperatorList over small texts and compares the operators it leaves in a MastheadRecord
 * with the expected ones. A text starts with a version line, and each later entry is a line of
 * colon-separated name=value fields. A helper turns every parsed operator into one short string,
 * so that a case can state its whole result in a list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Relay/GatherService/Masthead/MastheadOperatorList.h"
#include "Relay/GatherService/Masthead/MastheadRecord.h"

namespace {

// Each entry as "cn/type/dbname:actions,active,dbis".
std::vector<std::string> Entries(const MastheadRecord& record) {
  // The sequence number follows the three flags, and a flag that is off shows as a dash.
  // "Admin/master/DB:Aad1" is thus an operator with actions enabled, active, with the database as
  // source and sequence 1.
  std::vector<std::string> entries;
  for (const MastheadOperator& entry : record.operators) {
    entries.push_back(entry.commonName.Text().StdString() + "/" + entry.type.Text().StdString() +
                      "/" + entry.databaseName.Text().StdString() + ":" +
                      (entry.actionsEnabled ? "A" : "-") + (entry.active ? "a" : "-") +
                      (entry.databaseIsSource ? "d" : "-") + std::to_string(entry.sequence));
  }
  return entries;
}

TEST(MastheadOperatorListTest, EntriesOfTheText) {
  const std::string admin = ":seq=1:cn=Admin:type=master:dbname=DB:actions=Enable:dbis=TRUE";
  struct Case {
    const char* name;
    std::string text;
    bool versionAccepted;
    std::vector<std::string> entries;
  };
  // A bad entry is dropped while the text is still accepted; only the version line decides the
  // return value. An entry needs its closing line break and a sequence above 0. Two entries whose
  // name and type agree apart from letter case are both inactive when neither has dbis, yet both
  // stay in the list.
  const Case cases[] = {
      {"one entry", "version=2\r\n" + admin + "\r\n", true, {"Admin/master/DB:Aad1"}},
      {"without the final line break", "version=2\r\n" + admin, true, {}},
      {"version in capitals", "VERSION=2\n" + admin + "\n", true, {"Admin/master/DB:Aad1"}},
      {"version 3", "version=3\r\n" + admin + "\r\n", false, {}},
      {"version 2x", "version=2x\r\n" + admin + "\r\n", false, {}},
      {"an escaped colon", "version=2\r\n:seq=2:cn=A%3AB:type=t:dbname=D:actions=Enable\r\n", true,
       {"A:B/t/D:Aa-2"}},
      {"a broken escape skips the entry",
       "version=2\r\n:seq=2:cn=A%3:type=t:dbname=D:actions=Enable\r\n", true, {}},
      {"lower-case actions", "version=2\r\n:seq=1:cn=A:type=t:dbname=D:actions=enable\r\n", true,
       {"A/t/D:-a-1"}},
      {"sequence 0", "version=2\r\n:seq=0:cn=A:type=t:dbname=D:actions=Enable\r\n", true, {}},
      {"negative sequence", "version=2\r\n:seq=-1:cn=A:type=t:dbname=D:actions=Enable\r\n", true,
       {}},
      {"a blank in the sequence", "version=2\r\n:seq= 4:cn=A:type=t:dbname=D:actions=Enable\r\n",
       true, {"A/t/D:Aa-4"}},
      {"a missing database name", "version=2\r\n:seq=1:cn=A:type=t:actions=Enable\r\n", true, {}},
      {"same name and type, no dbis",
       "version=2\r\n:seq=1:cn=Admin:type=t:dbname=D:actions=Enable\r\n"
       ":seq=2:cn=ADMIN:type=T:dbname=E:actions=Enable\r\n",
       true, {"Admin/t/D:A--1", "ADMIN/T/E:A--2"}},
      {"the second with dbis",
       "version=2\r\n:seq=1:cn=Admin:type=t:dbname=D:actions=Enable\r\n"
       ":seq=2:cn=ADMIN:type=t:dbname=E:actions=Enable:dbis=true\r\n",
       true, {"Admin/t/D:Aa-1", "ADMIN/t/E:Aad2"}},
      {"text before the first colon of a line is skipped",
       "version=2\r\n\r\n  junk :seq=1:cn=A:type=t:dbname=D:actions=Enable\r\n", true,
       {"A/t/D:Aa-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MastheadRecord record;
    record.operators.resize(3);  // replaced in every case
    // A refused version empties the list too: the three operators put in beforehand are gone in
    // those cases.
    EXPECT_EQ(ParseOperatorList(record, c.text, true), c.versionAccepted);
    EXPECT_EQ(Entries(record), c.entries);
  }
}

}  // namespace
