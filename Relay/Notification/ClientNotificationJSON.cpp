/*
 * Writes a client notification as a JSON object and reads it back. Both directions handle optional
 * members through small helpers that skip what is absent. Both also guard their caller against
 * partial results: the writer checks the 64-bit numbers before it opens the object, and the reader
 * fills a local notification that it moves to the output as its last step.
 */
#include "Relay/Notification/ClientNotificationJSON.h"

#include <limits>

#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

constexpr std::uint64_t kLargestJSONInteger = std::numeric_limits<std::int64_t>::max();

// Guards the casts to Int64 made while writing: 9223372036854775808 would otherwise come out as a
// negative number.
void RequireJSONInteger(std::uint64_t number) {
  if (number > kLargestJSONInteger) {
    throw NumeralTooLarge();
  }
}

void WriteText(JSONWriter& writer, UText<UTF8> key,
               const std::optional<CopiedUString<UTF8>>& text) {
  // Key and value are written together or not at all, as a key without a value would spoil the
  // object.
  if (text.has_value()) {
    writer.Key(key);
    writer.String(*text);
  }
}

void WriteNumber(JSONWriter& writer, UText<UTF8> key, const std::optional<std::uint32_t>& number) {
  if (number.has_value()) {
    writer.Key(key);
    // A 32-bit value fits a JSON integer, so no range check is needed here.
    writer.Integer(*number);
  }
}

// The member, or null when it is missing or a JSON null.
const SharingPtr<JSONValue>* NonNullMember(const JSONObject& object, UText<UTF8> name) {
  const SharingPtr<JSONValue>* member = object.Find(name);
  // An empty pointer is not taken for a JSON null; it is handed on to the caller's getter.
  return member != nullptr && !(*member && (*member)->IsNull()) ? member : nullptr;
}

void ReadText(const JSONObject& object, UText<UTF8> name,
              std::optional<CopiedUString<UTF8>>& text) {
  // When the member is missing the output is left as it was, so callers pass a fresh, absent
  // value.
  if (const SharingPtr<JSONValue>* member = NonNullMember(object, name)) {
    text = GetJSONCopiedString(*member);
  }
}

void ReadNumber(const JSONObject& object, UText<UTF8> name, std::optional<std::uint32_t>& number) {
  if (const SharingPtr<JSONValue>* member = NonNullMember(object, name)) {
    number = GetJSONUInt32(*member);
  }
}

}  // namespace

void WriteClientNotificationJSON(JSONWriter& writer, const ClientNotification& notification) {
  // These checks come before BeginObject because the writer may be in the middle of a larger
  // document, which a later raise would leave with an unclosed object.
  for (const std::uint64_t computerID : notification.path) {
    RequireJSONInteger(computerID);
  }
  if (notification.dest.has_value()) {
    RequireJSONInteger(*notification.dest);
  }
  const ClientMessage& message = notification.message;
  writer.BeginObject();
  writer.Key("command");
  // Only the low 8 bits survive: 265 would be written as 9.
  writer.Integer(static_cast<std::uint8_t>(message.command));
  WriteNumber(writer, "arg1", message.argument1);
  WriteNumber(writer, "arg2", message.argument2);
  if (message.subnet.has_value()) {
    writer.Key("subnet");
    writer.String(IPSubnet::Format(*message.subnet).Text());
  }
  WriteText(writer, "payload", message.payload);
  if (!notification.path.empty()) {
    writer.Key("path");
    writer.BeginArray();
    for (const std::uint64_t computerID : notification.path) {
      writer.Integer(static_cast<Int64>(computerID));
    }
    writer.EndArray();
  }
  if (notification.dest.has_value()) {
    writer.Key("dest");
    writer.Integer(static_cast<Int64>(*notification.dest));
  }
  WriteText(writer, "pushNotifyType", message.pushNotifyType);
  WriteText(writer, "pushNotifyPayload", message.pushNotifyPayload);
  writer.EndObject();
}

void ReadClientNotificationJSON(const SharingPtr<JSONValue>& value,
                                ClientNotification& notification) {
  const JSONObject& object = GetJSONObject(value);
  ClientNotification read;
  ClientMessage& message = read.message;
  // Member raises when the name is missing, unlike Find below, which makes "command" the one
  // required member.
  const Int64 command = GetJSONInt64(object.Member("command"));
  // Checked at 64 bits, before the narrowing: 4294967305 cast to 32 bits would pass as command 9.
  if (command < 0 || command > 255) {
    throw NumeralTooLarge();
  }
  message.command = static_cast<std::int32_t>(command);
  ReadNumber(object, "arg1", message.argument1);
  ReadNumber(object, "arg2", message.argument2);
  // Uses Find instead of NonNullMember, so a JSON null reaches the getter and raises; "path" is
  // treated likewise.
  if (const SharingPtr<JSONValue>* subnet = object.Find("subnet")) {
    message.subnet.emplace(GetJSONString(*subnet).Text());
  }
  ReadText(object, "payload", message.payload);
  if (const SharingPtr<JSONValue>* path = object.Find("path")) {
    for (const SharingPtr<JSONValue>& element : GetJSONArray(*path).Elements()) {
      // Elements keep the order of the array, which the comparison of paths depends on.
      read.path.push_back(GetJSONUInt64(element));
    }
  }
  if (const SharingPtr<JSONValue>* dest = NonNullMember(object, "dest")) {
    read.dest = GetJSONUInt64(*dest);
  }
  ReadText(object, "pushNotifyType", message.pushNotifyType);
  ReadText(object, "pushNotifyPayload", message.pushNotifyPayload);
  notification = std::move(read);
}
