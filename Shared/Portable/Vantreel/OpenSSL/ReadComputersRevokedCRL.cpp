/*
 * Decodes a DER CRL from memory, or from a file with an empty CRL as the fallback. The file path
 * checks existence and size, collects the bytes in a string and hands them to the same decoder, so
 * a failed read and a failed decode end in one handler.
 */
#include "Shared/Portable/Vantreel/OpenSSL/ReadComputersRevokedCRL.h"

#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <string>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"

namespace {

AutoX509_CRL NewEmptyCRL() {
  return RequireObject<CreateX509_CRL_Failed>(AutoX509_CRL(X509_CRL_new()));
}

}  // namespace

AutoX509_CRL X509CRLFromDER(UText<UTF8> bytes) {
  const unsigned char* position = reinterpret_cast<const unsigned char*>(bytes.begin());
  // d2i_X509_CRL takes a long, which has 32 bits on some platforms; the clamp keeps a huge size
  // from turning negative.
  const long length = static_cast<long>(std::min<std::size_t>(bytes.Length(), LONG_MAX));
  return RequireObject<ReadX509_CRLFailed>(AutoX509_CRL(d2i_X509_CRL(nullptr, &position, length)));
}

AutoX509_CRL ReadComputersRevokedCRL(const FileLocation& file) {
  FileItem item;
  // The limit itself, 4294967295 bytes, is still read; one byte more is not.
  if (!item.Find(file) || item.Size() > 0xFFFFFFFFu) {
    return NewEmptyCRL();
  }
  try {
    std::string bytes;
    StringReceiver receiver(bytes);
    SendFileToReceiver(file, receiver);
    return X509CRLFromDER(bytes);
  } catch (const std::exception&) {
    LogLine(kDebugChannel, "Failed to read the ComputersRevoked.crl.");
    // Made outside the try block, so a failure to create even this CRL reaches the caller.
    return NewEmptyCRL();
  }
}
