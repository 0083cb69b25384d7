/*
 * Writes the binary mailbox response and reads it back. The layout is version, epoch, files, then
 * mailboxes, each list preceded by its count. Writing goes field by field through the helpers,
 * while reading feeds blocks to a MailboxResponseReceiver that fills the response, so a change to
 * the layout here must be matched there. Apart from that, a list of mailboxes can be reduced to
 * one version per computer.
 */
#include "Relay/Mailbox/MailboxResponse.h"

#include <set>

#include "Relay/Mailbox/Errors.h"
#include "Relay/Mailbox/MailboxResponseReceiver.h"
#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

namespace {

UText<UTF8> BytesOf(const std::string& bytes) {
  return UText<UTF8>(bytes.data(), bytes.data() + bytes.size());
}

UText<UTF8> BytesOf(const CopiedUString<UTF8>& text) { return text.Text(); }

void WriteFile(DataWriter& writer, std::uint64_t key, const MailboxFileRecord& file) {
  // The map key goes out twice in a row; both are part of the layout, and dropping one would shift
  // every later field.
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
  // Only version 2 has this field. In a version 1 response the record's algorithm is not sent, so
  // the version must suit the mailboxes before writing.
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

}  // namespace

void MailboxResponse::Write(DataReceiver& output, const MailboxResponse& response) {
  output.Begin();
  WriteByte(output, response.version);
  // The flag means "no epoch": true is followed directly by the file count, false by the eight
  // bytes of the epoch.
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
  MailboxResponseReceiver receiver(response, UINT64_MAX);
  receiver.Begin();
  char block[4096];
  while (!receiver.IsComplete() && reader.HasData()) {
    MutableByteRange range(block, block + sizeof block);
    reader.ReadSome(range);
    // ReadSome may fill less than the block; `position` marks the end of what it filled, and only
    // that much is passed on.
    receiver.Write(block, range.position);
  }
  receiver.End();
  return response;
}

// When a computer occurs more than once, its last record wins. The backward walk keeps the first
// sight of each ID, and the second reversal restores list order: 5 (v1), 7 (v1), 5 (v2) collects 5
// (v2), 7 (v1) and returns 7 (v1), 5 (v2).
std::vector<MailboxVersionItem> VersionsOfMailboxes(const std::vector<MailboxRecord>& mailboxes) {
  std::set<std::uint64_t> seen;
  std::vector<const MailboxRecord*> last;
  for (auto mailbox = mailboxes.rbegin(); mailbox != mailboxes.rend(); ++mailbox) {
    if (seen.insert(mailbox->computerID).second) {
      last.push_back(&*mailbox);
    }
  }
  std::vector<MailboxVersionItem> items;
  items.reserve(last.size());
  for (auto mailbox = last.rbegin(); mailbox != last.rend(); ++mailbox) {
    items.push_back({(*mailbox)->computerID, (*mailbox)->version});
  }
  return items;
}
