/*
 * Checks how a client notification is read from the parameters of a request, written back as a
 * query, and ordered in a set. The reading and refusal tests send query text through Query and
 * FromQuery, so parsing and conversion are exercised together. The writing and ordering tests
 * build their values directly with Notification instead. The two directions meet in the writing
 * test, where the text from LegacyQuery is parsed again and must produce the same text. No state
 * is shared between tests, and the tables trace each case by its text so that a failure names its
 * input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/ClientNotification.h"
#include "Relay/Notification/Errors.h"
#include "Relay/Notification/tests/NotificationTestSupport.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CGIParameterMgr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLParameter.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

CGIParameterMgr Query(UText<UTF8> query) {
  CGIParameterMgr parameters;
  parameters.Parse(query, "");
  return parameters;
}

// Whatever parsing or conversion raises passes through unchanged; the refusal test depends on that
// to see the exact exception type.
ClientNotification FromQuery(const char* query) {
  return ClientNotification::FromRequest(Query(query));
}

std::string SubnetText(const ClientMessage& message) {
  return message.subnet.has_value() ? IPSubnet::Format(*message.subnet).Text().StdString() : "-";
}

// Absent gives "-" while present but empty gives "", so the two stay distinguishable; the push
// test needs this difference.
std::string Text(const std::optional<CopiedUString<UTF8>>& text) {
  return text.has_value() ? text->Text().StdString() : "-";
}

struct RequestCase {
  const char* query;
  std::optional<std::uint64_t> dest;
  RelayPath path;
  std::int32_t command;
  // No value means the argument was not taken from the request, which is distinct from a value of
  // 0.
  std::optional<std::uint32_t> argument1, argument2;
  const char* subnet;
  const char* payload;
};

TEST(ClientNotificationTest, ReadsRequests) {
  const RequestCase cases[] = {
      {"RequestType=NotifyAllClients&Body=gatheraction&Argument1MV=7",
       {},
       {},
       ClientCommand::kGatherActionMV,
       7,
       {},
       "-",
       "-"},
      {"RequestType=NotifyAllClients&Body=GatherAction&Argument=7",
       {},
       {},
       ClientCommand::kGatherAction,
       7,
       {},
       "-",
       "-"},
      // Argument1MV wins over Argument; Argument2 still counts.
      {"Body=GatherHash&Argument=3&Argument1MV=99&Argument2=12",
       {},
       {},
       ClientCommand::kGatherHashMV,
       99,
       12,
       "-",
       "-"},
      // Only 2 and 9 have many-version forms.
      {"Body=ResendReport&Argument1MV=99&Argument=10&Argument2=20",
       {},
       {},
       ClientCommand::kResendReport,
       10,
       20,
       "-",
       "-"},
      {"Body=WakeOnLanForward&WOLSubnet=10.1.0.0%2f16&WOLPayload=AgAAAAAB&Argument=5&Argument2=6",
       {},
       {},
       ClientCommand::kWakeOnLanForward,
       {},
       {},
       "10.1.0.0/16",
       "AgAAAAAB"},
      {"requesttype=x&RequestType=notifyclient&ComputerID=18446744073709551615&Body=Register",
       18446744073709551615u,
       {},
       ClientCommand::kRegister,
       {},
       {},
       "-",
       "-"},
      // Only "NotifyClient" reads a dest.
      {"RequestType=NotifyAllClients&ComputerID=5&Body=Register",
       {},
       {},
       ClientCommand::kRegister,
       {},
       {},
       "-",
       "-"},
      {"Body=Register&RelayPath=!12!x!!34!",
       {},
       {12, 34},
       ClientCommand::kRegister,
       {},
       {},
       "-",
       "-"},
      {"Body=Register&RelayPath=!4294967296!",
       {},
       {4294967296},
       ClientCommand::kRegister,
       {},
       {},
       "-",
       "-"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.query);
    const ClientNotification n = FromQuery(c.query);
    // The name of a parameter is matched by case but its value is not: "requesttype=x" is passed
    // over, and "RequestType=notifyclient" still selects one client. The ID in that case is the
    // largest 64-bit value, so a narrower or signed type on the way would show here.
    EXPECT_EQ(n.dest, c.dest);
    EXPECT_EQ(n.path, c.path);
    // The command depends on both Body and the presence of Argument1MV: "gatheraction" with
    // Argument1MV=7 gives kGatherActionMV, the same name with Argument=7 gives kGatherAction.
    EXPECT_EQ(n.message.command, c.command);
    // WakeOnLanForward leaves both arguments empty even though its query carries Argument=5 and
    // Argument2=6.
    EXPECT_EQ(n.message.argument1, c.argument1);
    EXPECT_EQ(n.message.argument2, c.argument2);
    EXPECT_EQ(SubnetText(n.message), c.subnet);
    EXPECT_EQ(Text(n.message.payload), c.payload);
  }
}

// For this command the arguments are the lengths of the two texts, not what the request says: both
// 9s are replaced, by 5 for "abcde" and by 0 for the empty payload.
TEST(ClientNotificationTest, PushNotificationsCountTheirTexts) {
  CGIParameterMgr parameters =
      Query("Body=PushNotification&Argument=9&Argument2=9&PushNotifyType=abcde");
  // An empty value never reaches the parameters from a query; a parameter without one does.
  parameters.Add(URLParameter("PushNotifyPayload"));
  // Calls FromRequest directly, because the payload parameter had to be added after parsing and
  // FromQuery leaves no room for that step.
  const ClientNotification n = ClientNotification::FromRequest(parameters);
  EXPECT_EQ(n.message.argument1, 5u);
  EXPECT_EQ(n.message.argument2, 0u);
  EXPECT_EQ(Text(n.message.pushNotifyType), "abcde");
  EXPECT_EQ(Text(n.message.pushNotifyPayload), "");
}

TEST(ClientNotificationTest, RefusesIncompleteOrMalformedRequests) {
  const struct {
    const char* query;
    // EXPECT_THROW needs its exception type at compile time, so each case brings its own check
    // instead of a value to compare.
    std::function<void(const char*)> expect;
  } cases[] = {
      {"RequestType=NotifyAllClients",
       [](const char* q) { EXPECT_THROW(FromQuery(q), URLParameterNotFound); }},
      {"Body=", [](const char* q) { EXPECT_THROW(FromQuery(q), URLParameterNotFound); }},
      {"Body=Nope", [](const char* q) { EXPECT_THROW(FromQuery(q), UnknownClientCommand); }},
      {"RequestType=NotifyClient&Body=Register",
       [](const char* q) { EXPECT_THROW(FromQuery(q), URLParameterNotFound); }},
      {"RequestType=NotifyClient&ComputerID=-1&Body=Register",
       [](const char* q) { EXPECT_THROW(FromQuery(q), NotANumeral); }},
      {"RequestType=NotifyClient&ComputerID=18446744073709551616&Body=Register",
       [](const char* q) { EXPECT_THROW(FromQuery(q), NumeralTooLarge); }},
      {"Body=Register&Argument=4294967296",
       [](const char* q) { EXPECT_THROW(FromQuery(q), NumeralTooLarge); }},
      {"Body=Register&Argument2=x", [](const char* q) { EXPECT_THROW(FromQuery(q), NotANumeral); }},
      {"Body=WakeOnLanForward&WOLPayload=AA",
       [](const char* q) { EXPECT_THROW(FromQuery(q), URLParameterNotFound); }},
      {"Body=WakeOnLanForward&WOLSubnet=10.1.0.0%2f16",
       [](const char* q) { EXPECT_THROW(FromQuery(q), URLParameterNotFound); }},
      {"Body=WakeOnLanForward&WOLSubnet=10.1.0.1%2f16&WOLPayload=AA",
       [](const char* q) { EXPECT_THROW(FromQuery(q), NonCanonicalSubnetAddress); }},
      {"Body=PushNotification&PushNotifyPayload=x",
       [](const char* q) { EXPECT_THROW(FromQuery(q), URLParameterNotFound); }},
      {"Body=Register&Body=GatherAction",
       [](const char* q) { EXPECT_THROW(FromQuery(q), MoreThanOneURLValue); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    c.expect(c.query);
  }
}

// Unlike ComputerID, a relay path never fails on a bad piece: pieces that are not IDs are dropped
// and the rest kept. So "!12!x!!34!" gives 12 and 34, blanks around an ID are ignored, and a path
// of nothing but bad pieces is empty.
TEST(ClientNotificationTest, RelayPathsCarryWholeComputerIDs) {
  const struct {
    const char* text;
    RelayPath path;
  } parsed[] = {
      {"!12!x!!34!", {12, 34}},
      {"!4294967296!", {4294967296}},
      {"! 7 !\t8!", {7, 8}},
      {"18446744073709551615", {18446744073709551615u}},
      {"!18446744073709551616!-1!+2!", {}},
      {"!", {}},
      {"", {}},
  };
  for (const auto& c : parsed) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRelayPath(c.text), c.path);
  }
  EXPECT_EQ(FormatRelayPath({12, 345}).Text(), UText<UTF8>("!12!345!"));
  // An empty path is a lone separator, which the table above shows parsing back to an empty path.
  EXPECT_EQ(FormatRelayPath({}).Text(), UText<UTF8>("!"));
  const RelayPath wide{4294967296, 18446744073709551615u};
  EXPECT_EQ(ParseRelayPath(FormatRelayPath(wide)), wide);
  EXPECT_TRUE(RelayPathContains(wide, 4294967296));
  // The low 32 bits of 4294967296 are all zero, so a comparison cut to 32 bits would wrongly find
  // 0 in this path.
  EXPECT_FALSE(RelayPathContains(wide, 0));
}

// Leaving out dest and path gives a notification that LegacyQuery writes as NotifyAllClients
// without a RelayPath.
ClientNotification Notification(std::int32_t command, std::optional<std::uint32_t> argument1,
                                std::optional<std::uint32_t> argument2,
                                std::optional<std::uint64_t> dest = {}, RelayPath path = {}) {
  ClientNotification n(Message(command, argument1, argument2));
  n.dest = dest;
  n.path = std::move(path);
  return n;
}

TEST(ClientNotificationTest, WritesTheOlderQuery) {
  const struct {
    ClientNotification notification;
    const char* query;
  } cases[] = {
      {Notification(ClientCommand::kGatherHashMV, 99, 3),
       "RequestType=NotifyAllClients&Body=GatherHash&Argument=0&Argument1MV=99&Argument2=3"},
      {Notification(ClientCommand::kGatherHashMV, 99, 3, 5, {12}),
       "RequestType=NotifyClient&Body=GatherHash&ComputerID=5&RelayPath=!12!&Argument=0&"
       "Argument1MV=99&Argument2=3"},
      {Notification(ClientCommand::kGatherActionMV, {}, {}),
       "RequestType=NotifyAllClients&Body=GatherAction"},
      {Notification(ClientCommand::kResendReport, 10, 20, 18446744073709551615u, {4294967296, 1}),
       "RequestType=NotifyClient&Body=ResendReport&ComputerID=18446744073709551615&"
       "RelayPath=!4294967296!1!&Argument=10&Argument2=20"},
      {[] {
         // Notification takes no subnet or payload, so a lambda called on the spot fills them in
         // within the table.
         ClientNotification n = Notification(ClientCommand::kWakeOnLanForward, {}, {});
         n.message.subnet.emplace(UText<UTF8>("fd00::/64"));
         // Holds "+" and "=" on purpose: they must be written as %2b and %3d, while "/" stays as
         // it is.
         n.message.payload.emplace(UText<UTF8>("Ag+A/AAB=="));
         return n;
       }(),
       "RequestType=NotifyAllClients&Body=WakeOnLanForward&WOLSubnet=fd00::/64&"
       "WOLPayload=Ag%2bA/AAB%3d%3d"},
      {[] {
         // The texts are set but only their lengths, 1 and 2, appear in the query. Reading it back
         // would therefore fail for want of PushNotifyType, which is why the loop leaves this
         // command out.
         ClientNotification n = Notification(ClientCommand::kPushNotification, 1, 2);
         n.message.pushNotifyType.emplace(UText<UTF8>("a"));
         n.message.pushNotifyPayload.emplace(UText<UTF8>("bc"));
         return n;
       }(),
       "RequestType=NotifyAllClients&Body=PushNotification&Argument=1&Argument2=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const CopiedUString<UTF8> query = c.notification.LegacyQuery();
    EXPECT_EQ(query.Text(), UText<UTF8>(c.query));
    // What a child relay reads back is what was sent (the push texts aside).
    if (c.notification.message.command != ClientCommand::kPushNotification) {
      const ClientNotification back = ClientNotification::FromRequest(Query(query));
      // Compares texts rather than commands, since a kGatherActionMV without arguments writes a
      // plain Body=GatherAction that no longer shows the many-version form.
      EXPECT_EQ(back.LegacyQuery().Text(), query.Text());
    }
  }
  // A command without a name in the older query must raise rather than produce a query that a
  // reader would misunderstand.
  EXPECT_THROW(Notification(ClientCommand::kQuery, 9, 2).LegacyQuery(), UnknownClientCommand);
}

TEST(ClientNotificationTest, SetsOrderByDestThenPathThenMessage) {
  const ClientNotification all = Notification(ClientCommand::kRegister, {}, {});
  const ClientNotification one = Notification(ClientCommand::kRegister, {}, {}, 5);
  const ClientNotification two = Notification(ClientCommand::kRegister, {}, {}, 6);
  const ClientNotification shortPath = Notification(ClientCommand::kRegister, {}, {}, 5, {1});
  const ClientNotification longPath = Notification(ClientCommand::kRegister, {}, {}, 5, {1, 2});
  const ClientNotification otherMessage =
      Notification(ClientCommand::kGatherAction, {}, {}, 5, {1});
  const ClientNotificationLess less;
  // A notification with a dest sorts before one for all clients. This is the reverse of how
  // std::optional compares, where an empty value comes first, so the comparator cannot simply
  // compare the optionals.
  EXPECT_TRUE(less(one, all));
  EXPECT_TRUE(less(one, two));
  EXPECT_TRUE(less(one, shortPath));
  // A path sorts before any longer path it begins: {} before {1} before {1, 2}.
  EXPECT_TRUE(less(shortPath, longPath));
  // The message decides only once dest and path are equal, as they are here.
  EXPECT_TRUE(less(otherMessage, shortPath));
  const std::set<ClientNotification, ClientNotificationLess> set{
      all, one, two, shortPath, longPath, otherMessage, one, longPath};
  // Eight entries go in, with one and longPath given twice; six remain because the set drops
  // entries that neither sort before nor after each other.
  EXPECT_EQ(set.size(), 6u);
}

}  // namespace
