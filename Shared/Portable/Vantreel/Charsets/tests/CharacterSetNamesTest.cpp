#include "Shared/Portable/Vantreel/Charsets/CharacterSetNames.h"

#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Text/ICUInitialization.h"

namespace {

// ICU's own name for an alias, the default converter for an empty name, the default charset for a
// name ICU cannot open; the system default beside each.
TEST(CharacterSetNamesTest, ResolveGivesTheNamesOfTheConvertersICUOpens) {
  InitializeICU();
  struct Case {
    const char* name;
    const char* pmf;
  };
  const Case cases[] = {{"latin1", "ISO-8859-1"}, {"", "UTF-8"}, {"x-not-a-charset", "UTF-8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CharacterSetNames names = CharacterSetNames::Resolve(c.name);
    EXPECT_EQ(names.PmfName(), c.pmf);
    EXPECT_EQ(names.PmfNameData().Text(), c.pmf);
    EXPECT_EQ(names.DefaultNameData().Text(), "UTF-8");
  }
}

}  // namespace
