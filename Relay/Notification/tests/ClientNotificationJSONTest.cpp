/*
 * Checks the JSON form of a client notification in both directions. Written frames one
 * notification with the writer's Begin and End and returns the text; Read parses a text and fills
 * a fresh notification, letting exceptions from either step through. The tests fix the member
 * order and escaping on output, the tolerance for order, unknown members and some nulls on input,
 * and the exception raised for each kind of malformed value. Both directions refuse out-of-range
 * computer IDs without leaving partial results behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Relay/Notification/ClientCommands.h"
#include "Relay/Notification/ClientNotificationJSON.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

std::string Written(const ClientNotification& notification) {
  UStringBuilder<UTF8> output;
  JSONWriter writer(output);
  writer.Begin();
  WriteClientNotificationJSON(writer, notification);
  writer.End();
  // The text is taken after End, when the object is complete.
  return output.Text().StdString();
}

ClientNotification Read(const std::string& json) {
  ConstDataReader reader{UText<UTF8>(json)};
  // A fresh target means that a member missing from the JSON shows up as absent, not as a
  // leftover.
  ClientNotification notification;
  ReadClientNotificationJSON(ParseJSON(reader), notification);
  return notification;
}

ClientNotification Notification(std::int32_t command) {
  // Everything but the command keeps its default, so a test states just the members it is about.
  ClientNotification n;
  n.message.command = command;
  return n;
}

TEST(ClientNotificationJSONTest, WritesMembersInOrderLeavingAbsentOnesOut) {
  ClientNotification n = Notification(ClientCommand::kGatherHash);
  n.message.argument1 = 5;
  n.message.argument2 = 6;
  n.path = {12, 34};
  n.dest = 7;
  EXPECT_EQ(Written(n), R"({"command":9,"arg1":5,"arg2":6,"path":[12,34],"dest":7})");

  // The low eight bits of the command are written: 300 - 256 = 44, and -1 becomes 255.
  EXPECT_EQ(Written(Notification(300)), R"({"command":44})");
  EXPECT_EQ(Written(Notification(-1)), R"({"command":255})");

  ClientNotification full = Notification(ClientCommand::kWakeOnLanForward);
  full.message.argument1 = 4294967295u;
  full.message.subnet.emplace(UText<UTF8>("fd00::/64"));
  full.message.payload.emplace(UText<UTF8>("Ag/\"x"));
  full.message.pushNotifyType.emplace(UText<UTF8>("t"));
  full.message.pushNotifyPayload.emplace(UText<UTF8>(""));
  full.dest = 9223372036854775807u;
  EXPECT_EQ(Written(full),
            R"({"command":20,"arg1":4294967295,"subnet":"fd00::\u002f64","payload":"Ag\u002f\"x",)"
            R"("dest":9223372036854775807,"pushNotifyType":"t","pushNotifyPayload":""})");
}

TEST(ClientNotificationJSONTest, RefusesComputerIDsAJSONIntegerCannotHold) {
  ClientNotification n = Notification(ClientCommand::kRegister);
  // This is 2^63, one more than a signed 64-bit integer holds.
  n.dest = 9223372036854775808u;
  EXPECT_THROW(Written(n), NumeralTooLarge);
  // With dest gone, the path is the sole reason left for the refusal.
  n.dest.reset();
  n.path = {1, 18446744073709551615u};
  // Uses its own writer instead of Written, because the output has to be looked at after the
  // exception.
  UStringBuilder<UTF8> output;
  JSONWriter writer(output);
  writer.Begin();
  EXPECT_THROW(WriteClientNotificationJSON(writer, n), NumeralTooLarge);
  // The path's first ID, 1, is valid and the command precedes it, yet nothing was output: the IDs
  // must be checked before the first member is written, or a refused notification would leave half
  // an object.
  EXPECT_EQ(output.Text(), UText<UTF8>(""));
}

TEST(ClientNotificationJSONTest, ReadsInAnyOrderIgnoringUnknownMembers) {
  const ClientNotification n = Read(
      R"({"dest":7,"extra":[1,{"a":2}],"path":[12,34],"arg2":6,"arg1":5,"command":9,)"
      R"("subnet":"10.1.0.0/16","payload":"AA==","pushNotifyType":"t","pushNotifyPayload":"p"})");
  EXPECT_EQ(n.dest, 7u);
  EXPECT_EQ(n.path, (RelayPath{12, 34}));
  EXPECT_EQ(n.message.command, ClientCommand::kGatherHash);
  EXPECT_EQ(n.message.argument1, 5u);
  EXPECT_EQ(n.message.argument2, 6u);
  EXPECT_EQ(IPSubnet::Format(*n.message.subnet).Text(), UText<UTF8>("10.1.0.0/16"));
  EXPECT_EQ(n.message.payload->Text(), UText<UTF8>("AA=="));
  EXPECT_EQ(n.message.pushNotifyType->Text(), UText<UTF8>("t"));
  EXPECT_EQ(n.message.pushNotifyPayload->Text(), UText<UTF8>("p"));

  // For these members null means the same as leaving them out. Subnet, path and command are
  // stricter and refuse null, as the cases of the next test show.
  const ClientNotification nulls = Read(
      R"({"command":0,"arg1":null,"arg2":null,"payload":null,"dest":null,"pushNotifyType":null})");
  EXPECT_FALSE(nulls.message.argument1.has_value());
  EXPECT_FALSE(nulls.message.argument2.has_value());
  EXPECT_FALSE(nulls.message.payload.has_value());
  EXPECT_FALSE(nulls.dest.has_value());
  EXPECT_FALSE(nulls.message.pushNotifyType.has_value());

  // What the relay writes it reads back the same.
  ClientNotification written = Notification(ClientCommand::kDownloadCRC);
  written.message.argument1 = 2240495406u;
  // 2^32 does not fit in 32 bits, so an ID cut to that width would come back as 0.
  written.path = {4294967296};
  // Compares the two texts, which covers the members without comparing them one by one.
  EXPECT_EQ(Written(Read(Written(written))), Written(written));
}

TEST(ClientNotificationJSONTest, RefusesMalformedObjectsAndKeepsTheTarget) {
  const struct {
    const char* json;
    // EXPECT_THROW needs the exception type at compile time, so each case carries a function that
    // names its own type instead of a value in the table.
    std::function<void(const std::string&)> expect;
  } cases[] = {
      {R"([1])", [](const std::string& j) { EXPECT_THROW(Read(j), JSONTypeMismatch); }},
      {R"({"arg1":1})", [](const std::string& j) { EXPECT_THROW(Read(j), NoSuchJSONValue); }},
      {R"({"command":256})", [](const std::string& j) { EXPECT_THROW(Read(j), NumeralTooLarge); }},
      {R"({"command":-1})", [](const std::string& j) { EXPECT_THROW(Read(j), NumeralTooLarge); }},
      {R"({"command":"9"})", [](const std::string& j) { EXPECT_THROW(Read(j), JSONTypeMismatch); }},
      {R"({"command":null})",
       [](const std::string& j) { EXPECT_THROW(Read(j), JSONTypeMismatch); }},
      {R"({"command":9,"arg1":4294967296})",
       [](const std::string& j) { EXPECT_THROW(Read(j), NumeralTooLarge); }},
      {R"({"command":9,"arg2":1.5})",
       [](const std::string& j) { EXPECT_THROW(Read(j), JSONTypeMismatch); }},
      {R"({"command":20,"subnet":null})",
       [](const std::string& j) { EXPECT_THROW(Read(j), JSONTypeMismatch); }},
      {R"({"command":20,"subnet":"10.1.0.1/16"})",
       [](const std::string& j) { EXPECT_THROW(Read(j), NonCanonicalSubnetAddress); }},
      {R"({"command":20,"subnet":"10.1.0.0/33"})",
       [](const std::string& j) { EXPECT_THROW(Read(j), SubnetPrefixLengthTooLarge); }},
      {R"({"command":20,"subnet":"10.1.0.0"})",
       [](const std::string& j) { EXPECT_THROW(Read(j), NotAnIPSubnet); }},
      {R"({"command":20,"payload":7})",
       [](const std::string& j) { EXPECT_THROW(Read(j), JSONTypeMismatch); }},
      {R"({"command":7,"path":[-1]})",
       [](const std::string& j) { EXPECT_THROW(Read(j), NumeralTooLarge); }},
      {R"({"command":7,"path":["1"]})",
       [](const std::string& j) { EXPECT_THROW(Read(j), JSONTypeMismatch); }},
      {R"({"command":7,"path":null})",
       [](const std::string& j) { EXPECT_THROW(Read(j), JSONTypeMismatch); }},
      {R"({"command":7,"dest":-5})",
       [](const std::string& j) { EXPECT_THROW(Read(j), NumeralTooLarge); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    c.expect(c.json);
  }
  // The target already holds a value, so a partly applied read would show.
  ClientNotification kept = Notification(ClientCommand::kRegister);
  kept.dest = 3;
  ConstDataReader reader{UText<UTF8>(R"({"command":7,"dest":5,"path":[-1]})")};
  EXPECT_THROW(ReadClientNotificationJSON(ParseJSON(reader), kept), NumeralTooLarge);
  // "dest":5 is valid and comes before the bad path, yet the old 3 is still there: the target may
  // change only once the whole object has been read successfully.
  EXPECT_EQ(kept.dest, 3u);
}

}  // namespace
