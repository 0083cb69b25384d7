/*
 * Checks JSON values once they exist as a tree: how containers take members, and how the accessors
 * turn a value into a typed result or a failure. Most trees come from parsing a short text, then
 * go to an accessor directly or by member name. Accessors with an output argument are also checked
 * for leaving it unchanged when they raise. One test runs on a second thread to bound the stack
 * that the deepest trees need, and the last sends many-versions through writer, parser and
 * accessor.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "tests/fakes/JSONTestSupport.h"
#include "Shared/Portable/Vantreel/Threads/CallableFunction.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

// The second "b" replaces the value 1 by 3 and adds no member. Names sort by unsigned bytes, a
// prefix first: "a", "ab", "b", and then the name starting with 0xC3, which as a signed char would
// come before the letters.
TEST(JSONObjectTest, KeepsOneMemberPerNameInByteOrder) {
  const SharingPtr<JSONValue> object = MakeJSONValue<JSONObject>();
  object->AddPair("b", MakeJSONValue<JSONInteger>(1));
  object->AddPair("a", MakeJSONValue<JSONInteger>(2));
  object->AddPair("b", MakeJSONValue<JSONInteger>(3));
  object->AddPair("\xC3\xA9", MakeJSONValue<JSONNull>());
  object->AddPair("ab", MakeJSONValue<JSONBool>(false));
  EXPECT_EQ(JSONDescriber::Describe(object),
            "{\"a\"=i:2,\"ab\"=false,\"b\"=i:3,\"\\xC3\\xA9\"=null}");
}

// Each container refuses the other one's way of adding with a failure type of its own, and a
// string refuses AddValue just as an object does.
TEST(JSONValueTest, AddsOnlyToTheMatchingContainer) {
  EXPECT_THROW(MakeJSONValue<JSONObject>()->AddValue(MakeJSONValue<JSONNull>()),
               CannotAddJSONValue);
  EXPECT_THROW(MakeJSONValue<JSONArray>()->AddPair("a", MakeJSONValue<JSONNull>()),
               CannotAddJSONPair);
  EXPECT_THROW(MakeJSONValue<JSONString>("s")->AddValue(MakeJSONValue<JSONNull>()),
               CannotAddJSONValue);
}

// The deepest trees the parser takes are built and freed on a thread with the stack of a request
// thread, where the relay reads and drops every JSON body it is sent.
TEST(JSONValueTest, TheDeepestTreesAreFreedOnARequestThreadsStack) {
  std::string objects;
  for (std::uint32_t i = 0; i < kMaxJSONNesting; ++i) {
    objects += "{\"a\":";
  }
  // The innermost object needs a value for its member, hence the "1"; the innermost array can stay
  // empty.
  objects += "1" + std::string(kMaxJSONNesting, '}');
  const std::string texts[] = {
      std::string(kMaxJSONNesting, '[') + std::string(kMaxJSONNesting, ']'),
      objects,
  };
  int freed = 0;
  CallableFunction body([&] {
    for (const std::string& text : texts) {
      // The returned tree is a temporary that nobody keeps, so it is freed at the end of this
      // statement, on this thread and its small stack.
      ParseInBlocks(text);
      ++freed;
    }
  });
  // The body refers to locals of the test, so the thread must have ended before they go away and
  // before the count is read.
  JoinThread(CreateThreadForCallable(body, ThreadGroup::kStackBytes));
  EXPECT_EQ(freed, 2);
}

TEST(JSONAccessorsTest, ReadsValuesOfTheirKindAndRange) {
  const SharingPtr<JSONValue> doc = ParseInBlocks(
      R"({"max32":4294967295,"over32":4294967296,"minus":-1,"big":9223372036854775807,)"
      R"("s":"text","t":true,"list":[1],"f":1.5,"dir":"/var/opt/x/"})");
  // Starts at a value other than the expected one, so that a call that stored nothing would be
  // noticed.
  UInt32 u32 = 7;
  GetJSONMemberUInt32(doc, "max32", u32);
  EXPECT_EQ(u32, 4294967295u);
  UInt64 u64 = 0;
  GetJSONMemberUInt64(doc, "big", u64);
  EXPECT_EQ(u64, 9223372036854775807u);
  AutoUString<UTF8> text;
  GetJSONObjectMember(doc, "s", text);
  EXPECT_EQ(text, "text");
  const JSONObject& object = GetJSONObject(doc);
  EXPECT_TRUE(GetJSONBool(object.Member("t")));
  EXPECT_EQ(GetJSONCopiedString(object.Member("s")), "text");
  EXPECT_EQ(GetJSONArray(object.Member("list")).Elements().size(), 1u);
  EXPECT_EQ(GetJSONInt64(object.Member("minus")), -1);
  // The location drops the closing slash of the member's text "/var/opt/x/".
  EXPECT_EQ(GetJSONFileLocation(object.Member("dir")).Text(), UText<UTF8>("/var/opt/x"));
  EXPECT_THROW(GetJSONFileLocation(object.Member("t")), JSONTypeMismatch);

  const auto member = [&](const char* name) { return object.Member(name); };
  const SharingPtr<JSONValue> list = member("list");
  // Each failure, checked by type.
  EXPECT_THROW(GetJSONUInt32(member("over32")), NumeralTooLarge);
  // A negative integer is of the right kind but outside the range, so it raises NumeralTooLarge
  // like one that is too big. A string or the float 1.5 is of the wrong kind and raises
  // JSONTypeMismatch.
  EXPECT_THROW(GetJSONUInt32(member("minus")), NumeralTooLarge);
  EXPECT_THROW(GetJSONUInt32(member("s")), JSONTypeMismatch);
  EXPECT_THROW(GetJSONUInt32(member("f")), JSONTypeMismatch);
  EXPECT_THROW(GetJSONUInt64(member("minus")), NumeralTooLarge);
  EXPECT_THROW(GetJSONString(member("t")), JSONTypeMismatch);
  EXPECT_THROW(GetJSONBool(member("s")), JSONTypeMismatch);
  EXPECT_THROW(GetJSONObject(list), JSONTypeMismatch);
  // An empty pointer counts as a value of the wrong kind and is not dereferenced.
  EXPECT_THROW(GetJSONObject(SharingPtr<JSONValue>()), JSONTypeMismatch);
  EXPECT_THROW(GetJSONMemberUInt32(list, "max32", u32), JSONTypeMismatch);
  EXPECT_THROW(GetJSONObjectMember(list, "s", text), JSONTypeMismatch);
  // Names must match exactly: the member "s" is not found as "S".
  EXPECT_THROW(GetJSONObjectMember(doc, "S", text), NoSuchJSONValue);
  EXPECT_THROW(GetJSONMemberUInt64(doc, "missing", u64), NoSuchJSONValue);
  EXPECT_THROW(GetJSONObjectMember(doc, "max32", text), JSONTypeMismatch);
  // Outputs keep their values after a failure.
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_EQ(text, "text");
}

TEST(JSONAccessorsTest, ReadsAnOptionalStringMember) {
  const SharingPtr<JSONValue> doc = ParseInBlocks(R"({"s":"text","n":null,"i":1})");
  EXPECT_EQ(ReadOptionalJSONStringMember(doc, "s"), CopiedUString<UTF8>("text"));
  // A null member means "no value", while an absent member is still a failure: it is the value
  // that is optional, not the name.
  EXPECT_EQ(ReadOptionalJSONStringMember(doc, "n"), std::nullopt);
  EXPECT_THROW(ReadOptionalJSONStringMember(doc, "i"), JSONTypeMismatch);
  EXPECT_THROW(ReadOptionalJSONStringMember(doc, "missing"), NoSuchJSONValue);
  EXPECT_THROW(ReadOptionalJSONStringMember(GetJSONObject(doc).Member("s"), "s"),
               JSONTypeMismatch);
}

TEST(JSONAccessorsTest, ReadsSiteVersionLists) {
  SiteVersionMap versions;
  GetJSONMemberSiteVersions(
      ParseInBlocks(R"({"S":[{"SiteURL":"u","SiteVersion":3},{"SiteURL":"v","SiteVersion":9},)"
                    R"({"SiteURL":"u","SiteVersion":4}]})"),
      "S", versions);
  // Three entries give two sites: the later "u" replaces version 3 by 4.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions.at(CopiedUString<UTF8>("u")), 4u);
  EXPECT_EQ(versions.at(CopiedUString<UTF8>("v")), 9u);

  // The failures below are a member that is no array, an entry without a version and a negative
  // version. After each the map must still hold u = 4 and v = 9, with no trace of "w".
  const SiteVersionMap before = versions;
  EXPECT_THROW(GetJSONMemberSiteVersions(ParseInBlocks(R"({"S":{}})"), "S", versions),
               JSONTypeMismatch);
  EXPECT_THROW(
      GetJSONMemberSiteVersions(ParseInBlocks(R"({"S":[{"SiteURL":"w"}]})"), "S", versions),
      NoSuchJSONValue);
  EXPECT_THROW(
      ReadSiteVersionList(ParseInBlocks(R"([{"SiteURL":"w","SiteVersion":-3}])"), versions),
      NumeralTooLarge);
  EXPECT_EQ(versions, before);
}

// A many-version travels as the string of its text form and reads back as the same value.
TEST(JSONAccessorsTest, CarriesManyVersionsAsText) {
  UStringBuilder<UTF8> output;
  JSONWriter writer(output);
  writer.Begin();
  writer.BeginArray();
  WriteJSONNumberList(writer, ManyVersion{1, 2});
  WriteJSONNumberList(writer, ManyVersion{});
  writer.EndArray();
  writer.End();
  EXPECT_EQ(output.Text(), UText<UTF8>(R"(["1,2",""])"));

  // The written array becomes member "a" of a new document, so its two strings are read back from
  // the writer's real output.
  const SharingPtr<JSONValue> doc =
      ParseInBlocks(R"({"a":)" + output.Text().StdString() + R"(,"b":"1,,2","c":"abc","n":12})");
  const JSONArray& written = GetJSONArray(GetJSONObject(doc).Member("a"));
  EXPECT_EQ(GetJSONManyVersion(written.Elements()[0]), (ManyVersion{1, 2}));
  EXPECT_EQ(GetJSONManyVersion(written.Elements()[1]), ManyVersion{});
  // Text that is not a proper list does not raise: "1,,2" reads as 1,2 and "abc" as the all-zero
  // value. The number 12 does raise, because it is not a string.
  EXPECT_EQ(GetJSONManyVersion(GetJSONObject(doc).Member("b")), (ManyVersion{1, 2}));
  EXPECT_EQ(GetJSONManyVersion(GetJSONObject(doc).Member("c")), ManyVersion{});
  EXPECT_THROW(GetJSONManyVersion(GetJSONObject(doc).Member("n")), JSONTypeMismatch);
}

}  // namespace
