/*
 * Rebuilds a mailbox's directory list as a multipart message and streams it to the output. The
 * message header goes first, then one part per file entry, whose attributes come from the file
 * table by FileID. The message and its parts all write through one LineFlattener, which gives
 * every line its CR LF. Field order, spelling and part order are covered by the signature, so
 * changing any of them makes stored signatures fail.
 */
#include "Relay/Mailbox/MailboxDirList.h"

#include "Shared/Portable/Vantreel/Data/AddHeaderField.h"
#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Data/LineFlattener.h"
#include "Shared/Portable/Vantreel/Data/MessageWriter.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartWriter.h"
#include "Shared/Portable/Vantreel/Time/InternetDate.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

namespace {

// Repeated inside kContentType; the two must stay equal.
constexpr UText<UTF8> kBoundary = "beArMO";
constexpr UText<UTF8> kContentType = "multipart/x-directory2; boundary=\"beArMO\"";

void WritePart(MultipartWriter& parts, const MailboxComputerFile& entry,
               const MailboxFileRecord& file) {
  LineReceiver& lines = parts.Part(0);
  MessageWriter part(lines);
  part.Begin(0);
  // The part's own header block is empty; the attributes follow as a block of their own.
  lines.LineBreak(0, 0);
  for (const auto& attribute : file.attributes) {
    AddHeaderField(part, attribute.first.Text(), attribute.second.Text());
  }
  // An entry without bytes gets no field at all, not an empty one. The bytes "abc" would give
  // "Encrypted-Data: YWJj".
  if (!entry.encryptedData.empty()) {
    AddHeaderField(part, "Encrypted-Data",
                   Base64EncodeToUString(UText<UTF8>(entry.encryptedData.data(),
                                                     entry.encryptedData.data() +
                                                         entry.encryptedData.size()))
                       .Text());
  }
  // Asking for the body closes the attribute block; nothing is written into it.
  part.Body(0);
  part.End(0);
  parts.EndPart(0);
}

}  // namespace

void MailboxDirList(DataReceiver& output, Time epoch, const MailboxRecord& mailbox,
                    const MailboxFileTable& files) {
  LineFlattener flattener(output, "\r\n");
  MessageWriter message(flattener);
  message.Begin(0);
  AddHeaderField(message, "MIME-Version", "1.0");
  AddHeaderField(message, "Content-Type", kContentType);
  AddHeaderField(message, "Date", FormatInternetDate(mailbox.timestamp, UTCOffset()).Text());
  AddHeaderField(message, "Source-versions", FormatManyVersion(mailbox.version).Text());
  AddHeaderField(message, "ActionSiteEpoch", FormatInternetDate(epoch, UTCOffset()).Text());
  MultipartWriter parts;
  parts.SetBoundary(kBoundary);
  parts.SetOutput(message.Body(0));
  parts.Begin(0);
  for (const MailboxComputerFile& entry : mailbox.files) {
    const auto file = files.find(entry.fileID);
    // Checked per entry, so the header and earlier parts have already been written when this
    // fails.
    VYD_REQUIRE(file != files.end());
    WritePart(parts, entry, file->second);
  }
  // The parts live in the message's body, so they end before the message does.
  parts.End(0);
  message.End(0);
}
