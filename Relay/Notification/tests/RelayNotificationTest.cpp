/*
 * Checks how a RelayNotification is written as JSON, read back, merged with later news and turned
 * into client notifications for older child relays. Text and Read wrap the writer and the reader,
 * so a case can be stated as a JSON string. Full builds a populated record and kFullText is its
 * exact JSON, so a change to one needs the same change in the other. The tests share only
 * constants and builders that return new records, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/RelayNotification.h"
#include "Relay/Notification/RelayNotificationJSON.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

constexpr char kSHA1OfABC[] = "a9993e364706816aba3e25717850c26c9cd0d89d";

std::string Text(const RelayNotification& notification) {
  return RelayNotificationJSONText(notification).Text().StdString();
}

// Starts from an empty record, so whatever is set afterwards came from the text. Errors from
// parsing and from reading both pass to the caller, which the table of bad bodies relies on.
RelayNotification Read(const std::string& json) {
  ConstDataReader reader{UText<UTF8>(json)};
  RelayNotification notification;
  ReadRelayNotificationJSON(ParseJSON(reader), notification);
  return notification;
}

ClientNotification Forwarded(std::int32_t command, std::optional<std::uint64_t> dest) {
  ClientNotification notification;
  notification.message.command = command;
  notification.dest = dest;
  return notification;
}

// The operator is fixed at 2, the value that the expected JSON texts spell out.
FastQuery Query(std::uint32_t id, std::vector<std::uint32_t> targets, const char* body) {
  FastQuery query;
  query.queryId = id;
  query.operatorId = 2;
  query.targetIds = std::move(targets);
  query.queryBody = body;
  return query;
}

// One of each member, in the order a child relay reads them.
RelayNotification Full() {
  // A single entry per collection keeps the expected text independent of how entries are ordered
  // within a member.
  RelayNotification n;
  n.actionSite = ManyVersion{1, 2};
  n.localSites.emplace("http://h/CustomSite_A", ManyVersion{3, 1});
  n.externalSites.emplace("http://h/s1", 5);
  n.indexedDownloads.insert(17);
  n.dynamicDownloads.insert(HashValueFromHexAndName(kSHA1OfABC, "sha1"));
  n.queries.insert(Query(9, {5}, "q"));
  n.mailboxes.emplace(42, ManyVersion{7});
  n.forwarded.insert(Forwarded(ClientCommand::kRegister, 5));
  return n;
}

const char kFullText[] =
    R"({"actionSite":"1,2","localSites":[{"url":"http:\u002f\u002fh\u002fCustomSite_A","version":"3,1"}],)"
    R"("externalSites":[{"url":"http:\u002f\u002fh\u002fs1","version":5}],"indexedDownloads":[17],)"
    R"("dynamicDownloads":[{"algorithm":"sha1","value":"a9993e364706816aba3e25717850c26c9cd0d89d"}],)"
    R"("queries":[{"queryId":9,"operatorId":2,"targetIds":[5],"queryBody":"q"}],)"
    R"("mailboxes":[{"computer":42,"version":"7"}],"forwarded":[{"command":7,"dest":5}]})";

TEST(RelayNotificationTest, WritesEveryMemberInOrderAndReadsItBack) {
  EXPECT_EQ(Text(Full()), kFullText);
  const RelayNotification read = Read(kFullText);
  // Writing the record out again covers the members that have no check of their own below.
  EXPECT_EQ(Text(read), kFullText);
  EXPECT_EQ(read.actionSite, (ManyVersion{1, 2}));
  EXPECT_EQ(read.mailboxes.at(42), ManyVersion{7});

  // Members without news are left out altogether, not written as null or as empty arrays.
  EXPECT_EQ(Text(RelayNotification()), "{}");
  EXPECT_TRUE(Read("{}").IsEmpty());
}

// Reading of a peer's body: a member may be of the wrong kind or out of range, or repeat a key.
TEST(RelayNotificationTest, ReadsPeersBodiesStrictlyAndKeepsTheFirstOfARepeatedKey) {
  // A null counts as an absent member, while a number in the same place raises, as the table below
  // shows.
  EXPECT_FALSE(Read(R"({"actionSite":null})").actionSite.has_value());
  // The version list ends at the first part that is not a number: "4,x" keeps the 4 and raises
  // nothing.
  EXPECT_EQ(Read(R"({"actionSite":"4,x"})").actionSite, ManyVersion{4});

  // Within one body the first entry for a key stays, the opposite of Merge, where the later one
  // wins. The unknown member "other" is skipped without an error.
  const RelayNotification repeated = Read(
      R"({"localSites":[{"url":"http://h/a","version":"1"},{"url":"http://h/a","version":"2"}],)"
      R"("mailboxes":[{"computer":3,"version":"1"},{"computer":3,"version":"2"}],"other":1})");
  EXPECT_EQ(repeated.localSites.at("http://h/a"), ManyVersion{1});
  EXPECT_EQ(repeated.mailboxes.at(3), ManyVersion{1});

  // A query may lack its targetIds; it is read as an empty list and written back as [], so this
  // text does not come back unchanged.
  EXPECT_EQ(Text(Read(R"({"queries":[{"queryId":9,"operatorId":2,"queryBody":"q"}]})")),
            R"({"queries":[{"queryId":9,"operatorId":2,"targetIds":[],"queryBody":"q"}]})");

  struct BadBody {
    const char* json;
    std::function<void(const std::string&)> expect;
  };
  // The exception object passed in serves only to name its type: decltype does not evaluate it, so
  // the inner lambda captures nothing.
  const auto raises = [](auto failure) {
    return [](const std::string& json) { EXPECT_THROW(Read(json), decltype(failure)); };
  };
  // Negative numbers raise NumeralTooLarge too. The site version must fit 32 bits: 4294967296 is
  // one more than the largest value.
  const BadBody bad[] = {
      {R"([])", raises(JSONTypeMismatch())},
      {R"({"mailboxes":[{"computer":42}]})", raises(NoSuchJSONValue())},
      {R"({"mailboxes":[{"computer":-1,"version":"1"}]})", raises(NumeralTooLarge())},
      {R"({"externalSites":[{"url":"http://h/s","version":4294967296}]})",
       raises(NumeralTooLarge())},
      {R"({"externalSites":[{"url":"http://h/s","version":"5"}]})", raises(JSONTypeMismatch())},
      {R"({"localSites":{"url":"http://h/s","version":"1"}})", raises(JSONTypeMismatch())},
      {R"({"localSites":[{"version":"1"}]})", raises(NoSuchJSONValue())},
      {R"({"indexedDownloads":[-3]})", raises(NumeralTooLarge())},
      {R"({"dynamicDownloads":[{"algorithm":"sha1","value":"zz"}]})", raises(InvalidHexDigit())},
      {R"({"forwarded":[{"arg1":1}]})", raises(NoSuchJSONValue())},
      {R"({"actionSite":7})", raises(JSONTypeMismatch())},
  };
  for (const BadBody& body : bad) {
    // The expectation sits in a lambda shared by the rows, so without the trace a failure would
    // not tell which body caused it.
    SCOPED_TRACE(body.json);
    body.expect(body.json);
  }

  // A failing read leaves the caller's record as it was.
  RelayNotification kept = Full();
  // The valid actionSite comes before the bad mailbox. A reader that filled the caller's record as
  // it went would leave 9 there in place of 1,2.
  ConstDataReader reader{
      UText<UTF8>(R"({"actionSite":"9","mailboxes":[{"computer":-1,"version":"1"}]})")};
  EXPECT_THROW(ReadRelayNotificationJSON(ParseJSON(reader), kept), NumeralTooLarge);
  EXPECT_EQ(Text(kept), kFullText);
}

TEST(RelayNotificationTest, WritingAComputerIDBeyondJSONIntegersRaises) {
  RelayNotification n;
  // This is 2 to the 63rd, one above the largest signed 64-bit integer; it has to raise, not wrap
  // to a negative number.
  n.mailboxes.emplace(9223372036854775808u, ManyVersion{1});
  EXPECT_THROW(Text(n), NumeralTooLarge);
}

// The later news wins member by member; URLs equivalent once parsed (an escaped letter), and
// digests of equal bytes, are one entry. Host case counts, as it does wherever URLs are compared.
TEST(RelayNotificationTest, MergeLetsLaterNewsWinAndFoldsEquivalentKeys) {
  RelayNotification waiting;
  waiting.actionSite = ManyVersion{8};
  waiting.externalSites.emplace("http://h/%731", 5);
  waiting.externalSites.emplace("http://H/s1", 6);
  waiting.dynamicDownloads.insert(HashValueFromHexAndName(kSHA1OfABC, "sha1"));
  waiting.forwarded.insert(Forwarded(ClientCommand::kRegister, 5));

  RelayNotification later;
  // Version 3 is lower than the waiting 5 and still replaces it: Merge goes by order of arrival,
  // not by size.
  later.externalSites.emplace("http://h/s1", 3);
  later.dynamicDownloads.insert(HashValueFromHexAndName(kSHA1OfABC, "sha256"));
  later.forwarded.insert(Forwarded(ClientCommand::kRegister, 5));
  later.forwarded.insert(Forwarded(ClientCommand::kRegister, 6));
  later.indexedDownloads.insert(4);
  waiting.Merge(later);

  EXPECT_EQ(waiting.actionSite, ManyVersion{8});
  ASSERT_EQ(waiting.externalSites.size(), 2u);
  EXPECT_EQ(waiting.externalSites.at("http://H/s1"), 6u);
  const auto escaped = waiting.externalSites.find("http://h/s1");
  ASSERT_NE(escaped, waiting.externalSites.end());
  // Only the value is replaced; the key keeps the spelling that was there first. The digest below
  // likewise keeps its first algorithm name.
  EXPECT_EQ(escaped->first.Text(), UText<UTF8>("http://h/%731"));
  EXPECT_EQ(escaped->second, 3u);
  ASSERT_EQ(waiting.dynamicDownloads.size(), 1u);
  EXPECT_EQ(waiting.dynamicDownloads.begin()->AlgorithmName(), UText<UTF8>("sha1"));
  EXPECT_EQ(waiting.forwarded.size(), 2u);
  EXPECT_EQ(waiting.indexedDownloads.count(4), 1u);

  RelayNotification newAction;
  newAction.actionSite = ManyVersion{2};
  waiting.Merge(newAction);
  EXPECT_EQ(waiting.actionSite, ManyVersion{2});
}

// Keeps the container's own order, so the expected lists check the sorting as well as the
// commands.
std::vector<std::int32_t> Commands(const RelayNotification::ClientNotifications& notifications) {
  std::vector<std::int32_t> commands;
  for (const ClientNotification& notification : notifications) {
    commands.push_back(notification.message.command);
  }
  return commands;
}

TEST(RelayNotificationTest, ConvertsToClientNotificationsForOlderChildren) {
  RelayNotification n;
  n.actionSite = ManyVersion{1, 2};
  n.externalSites.emplace("http://h/s1", 5);
  n.externalSites.emplace("http://h/s2", 5);
  n.forwarded.insert(Forwarded(ClientCommand::kRegister, 5));
  n.queries.insert(Query(9, {}, "q"));
  n.mailboxes.emplace(42, ManyVersion{7});
  const RelayNotification::ClientNotifications converted = n.ToClientNotifications();
  // The forwarded one keeps its dest, which sorts it first.
  EXPECT_EQ(Commands(converted), (std::vector<std::int32_t>{7, 9, 9, 13}));
  EXPECT_EQ(converted.begin()->dest, 5u);
  // Either site may come second; both have version 5, so the checks hold for both.
  const ClientNotification& gatherHash = *std::next(converted.begin());
  EXPECT_FALSE(gatherHash.dest.has_value());
  EXPECT_TRUE(gatherHash.path.empty());
  EXPECT_EQ(gatherHash.message.argument1, 5u);

  // Here the local site and the two kinds of download add 8, 16 and 21 to the commands above.
  RelayNotification everyKind = Full();
  EXPECT_EQ(Commands(everyKind.ToClientNotifications()),
            (std::vector<std::int32_t>{7, 8, 9, 13, 16, 21}));
}

}  // namespace
