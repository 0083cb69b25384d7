#include "Relay/Mailbox/MailboxResponse.h"

#include "Relay/Mailbox/Errors.h"
#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

namespace {

constexpr std::int32_t kSHA1NID = 64;

UText<UTF8> BytesOf(const std::string& bytes) {
  return UText<UTF8>(bytes.data(), bytes.data() + bytes.size());
}

UText<UTF8> BytesOf(const CopiedUString<UTF8>& text) { return text.Text(); }

AutoUString<UTF8> ReadBytes(DataReader& reader) {
  AutoUString<UTF8> bytes;
  ReadLengthPrefixedText(reader, bytes);
  return bytes;
}

std::string ReadByteString(DataReader& reader) { return ReadBytes(reader).Text().StdString(); }

void WriteFile(DataWriter& writer, std::uint64_t key, const MailboxFileRecord& file) {
  WriteUInt64(writer, key);
  WriteUInt64(writer, key);
  file.sha1.WriteBinary(writer);
  WriteUInt32(writer, static_cast<std::uint32_t>(file.attributes.size()));
  for (const auto& attribute : file.attributes) {
    WriteLengthPrefixedData(writer, BytesOf(attribute.first));
    WriteLengthPrefixedData(writer, BytesOf(attribute.second));
  }
}

void WriteMailbox(DataWriter& writer, const MailboxRecord& mailbox, bool withAlgorithm) {
  WriteUInt64(writer, mailbox.computerID);
  WriteManyVersion(writer, mailbox.version);
  WriteUInt64(writer, static_cast<std::uint64_t>(mailbox.timestamp));
  WriteLengthPrefixedData(writer, BytesOf(mailbox.signature));
  if (withAlgorithm) {
    WriteInt32(writer, mailbox.signatureAlgorithm);
  }
  WriteUInt32(writer, mailbox.certificate);
  WriteUInt32(writer, static_cast<std::uint32_t>(mailbox.files.size()));
  for (const MailboxComputerFile& file : mailbox.files) {
    WriteUInt64(writer, file.fileID);
    WriteLengthPrefixedData(writer, BytesOf(file.encryptedData));
  }
}

MailboxFileRecord ReadFile(DataReader& reader) {
  MailboxFileRecord file;
  file.fileID = ReadUInt64(reader);
  file.sha1 = OpenSSLHashValue::ReadBinary(reader);
  const std::uint32_t count = ReadUInt32(reader);
  for (std::uint32_t index = 0; index < count; ++index) {
    CopiedUString<UTF8> name = ReadBytes(reader);
    CopiedUString<UTF8> value = ReadBytes(reader);
    file.attributes.push_back({std::move(name), std::move(value)});
  }
  return file;
}

MailboxRecord ReadMailbox(DataReader& reader, bool withAlgorithm) {
  MailboxRecord mailbox;
  mailbox.computerID = ReadUInt64(reader);
  ReadManyVersion(reader, mailbox.version);
  mailbox.timestamp = static_cast<Time>(ReadUInt64(reader));
  mailbox.signature = ReadByteString(reader);
  mailbox.signatureAlgorithm =
      withAlgorithm ? static_cast<std::int32_t>(ReadUInt32(reader)) : kSHA1NID;
  mailbox.certificate = ReadUInt32(reader);
  const std::uint32_t count = ReadUInt32(reader);
  for (std::uint32_t index = 0; index < count; ++index) {
    MailboxComputerFile file;
    file.fileID = ReadUInt64(reader);
    file.encryptedData = ReadByteString(reader);
    mailbox.files.push_back(std::move(file));
  }
  return mailbox;
}

}  // namespace

void MailboxResponse::Write(DataReceiver& output, const MailboxResponse& response) {
  output.Begin();
  WriteByte(output, response.version);
  WriteBool(output, !response.actionSiteEpoch.has_value());
  if (response.actionSiteEpoch.has_value()) {
    WriteUInt64(output, static_cast<std::uint64_t>(*response.actionSiteEpoch));
  }
  WriteUInt32(output, static_cast<std::uint32_t>(response.files.size()));
  for (const auto& [key, file] : response.files) {
    WriteFile(output, key, file);
  }
  WriteUInt32(output, static_cast<std::uint32_t>(response.mailboxes.size()));
  for (const MailboxRecord& mailbox : response.mailboxes) {
    WriteMailbox(output, mailbox, response.version == 2);
  }
  output.End();
}

MailboxResponse MailboxResponse::Read(DataReader& reader) {
  MailboxResponse response;
  response.version = ReadByte(reader);
  if (response.version != 1 && response.version != 2) {
    throw UnknownMailboxResponseVersion();
  }
  if (!ReadBool(reader)) {
    response.actionSiteEpoch = static_cast<Time>(ReadUInt64(reader));
  }
  const std::uint32_t fileCount = ReadUInt32(reader);
  for (std::uint32_t index = 0; index < fileCount; ++index) {
    const std::uint64_t key = ReadUInt64(reader);
    response.files.insert_or_assign(key, ReadFile(reader));
  }
  const std::uint32_t mailboxCount = ReadUInt32(reader);
  for (std::uint32_t index = 0; index < mailboxCount; ++index) {
    response.mailboxes.push_back(ReadMailbox(reader, response.version == 2));
  }
  return response;
}

std::vector<MailboxVersionItem> VersionsOfMailboxes(const std::vector<MailboxRecord>& mailboxes) {
  std::vector<MailboxVersionItem> items;
  items.reserve(mailboxes.size());
  for (const MailboxRecord& mailbox : mailboxes) {
    items.push_back({mailbox.computerID, mailbox.version});
  }
  return items;
}
