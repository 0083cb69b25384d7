/*
 * Turns the numeric results of libcurl's easy and multi interfaces into readable messages. A code
 * is looked up in one of two constant tables, its text is offered to the current
 * FormatOverrideContext for replacement, and the formatting functions then join number and text
 * into one "HTTP Error" sentence. The two code ranges overlap, so the caller must pick the
 * function that fits the interface the code came from: 3 is a bad URL for the one and "Out of
 * memory" for the other.
 */
#include "Shared/Portable/Vantreel/HTTP/CurlErrorTexts.h"

#include <array>

#include "Shared/Portable/Vantreel/Text/FormatOverrideContext.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// Stands in for codes outside either table and for the null entries of the first one. It goes
// through the same override lookup as the table texts.
constexpr const char* kUnknownError = "Unknown error";

// Indexed by CURLcode; null for the codes that had no text of their own.
constexpr std::array<const char*, 89> kCurlCodeTexts = {
    "No error",                                                             // 0
    "Unsupported protocol",                                                 // 1
    "Failed initialization",                                                // 2
    "URL using bad/illegal format or missing URL",                          // 3
    nullptr,                                                                // 4
    "Couldn't resolve proxy name",                                          // 5
    "Couldn't resolve host name",                                           // 6
    "Couldn't connect to server",                                           // 7
    "FTP: weird server reply",                                              // 8
    "Access denied to remote resource",                                     // 9
    nullptr,                                                                // 10
    "FTP: unknown PASS reply",                                              // 11
    nullptr,                                                                // 12
    "FTP: unknown PASV reply",                                              // 13
    "FTP: unknown 227 response format",                                     // 14
    "FTP: can't figure out the host in the PASV response",                  // 15
    nullptr,                                                                // 16
    "FTP: couldn't set file type",                                          // 17
    "Transferred a partial file",                                           // 18
    "FTP: couldn't retrieve (RETR failed) the specified file",              // 19
    nullptr,                                                                // 20
    "Quote command returned error",                                         // 21
    "HTTP response code said error",                                        // 22
    "Failed writing received data to disk/application",                     // 23
    nullptr,                                                                // 24
    "Upload failed (at start/before it took off)",                          // 25
    "Failed to open/read local data from file/application",                 // 26
    "Out of memory",                                                        // 27
    "Timeout was reached",                                                  // 28
    nullptr,                                                                // 29
    "FTP: command PORT failed",                                             // 30
    "FTP: command REST failed",                                             // 31
    nullptr,                                                                // 32
    "Requested range was not delivered by the server",                      // 33
    "Internal problem setting up the POST",                                 // 34
    "SSL connect error",                                                    // 35
    "Couldn't resume download",                                             // 36
    "Couldn't read a file:// file",                                         // 37
    "LDAP: cannot bind",                                                    // 38
    "LDAP: search failed",                                                  // 39
    nullptr,                                                                // 40
    "A required function in the library was not found",                     // 41
    "Operation was aborted by an application callback",                     // 42
    "A libcurl function was given a bad argument",                          // 43
    nullptr,                                                                // 44
    "Failed binding local connection end",                                  // 45
    nullptr,                                                                // 46
    "Number of redirects hit maximum amount",                               // 47
    "An unknown option was passed in to libcurl",                           // 48
    "Malformed telnet option",                                              // 49
    nullptr,                                                                // 50
    "SSL peer certificate or SSH remote key was not OK",                    // 51
    "Server returned nothing (no headers, no data)",                        // 52
    "SSL crypto engine not found",                                          // 53
    "Can not set SSL crypto engine as default",                             // 54
    "Failed sending data to the peer",                                      // 55
    "Failure when receiving data from the peer",                            // 56
    nullptr,                                                                // 57
    "Problem with the local SSL certificate",                               // 58
    "Couldn't use specified SSL cipher",                                    // 59
    "Peer certificate cannot be authenticated with given CA certificates",  // 60
    "Unrecognized HTTP Content-Encoding",                                   // 61
    "Invalid LDAP URL",                                                     // 62
    "Maximum file size exceeded",                                           // 63
    "Requested SSL level failed",                                           // 64
    "Send failed since rewinding of the data stream failed",                // 65
    "Failed to initialise SSL crypto engine",                               // 66
    "Login denied",                                                         // 67
    "TFTP: File Not Found",                                                 // 68
    "TFTP: Access Violation",                                               // 69
    "Disk full or allocation exceeded",                                     // 70
    "TFTP: Illegal operation",                                              // 71
    "TFTP: Unknown transfer ID",                                            // 72
    "Remote file already exists",                                           // 73
    "TFTP: No such user",                                                   // 74
    "Conversion failed",                                                    // 75
    "Caller must register CURLOPT_CONV_ callback options",                  // 76
    "Problem with the SSL CA cert (path? access rights?)",                  // 77
    "Remote file not found",                                                // 78
    "Error in the SSH layer",                                               // 79
    "Failed to shut down the SSL connection",                               // 80
    "Socket not ready for send/recv",                                       // 81
    "Failed to load CRL file (path? access rights?, format?)",              // 82
    "Issuer check against peer certificate failed",                         // 83
    "FTP: The server did not accept the PRET command.",                     // 84
    "RTSP CSeq mismatch or invalid CSeq",                                   // 85
    "RTSP session error",                                                   // 86
    "Unable to parse FTP file list",                                        // 87
    "Chunk callback failed",                                                // 88
};

// Indexed by CURLMcode + 1.
constexpr std::array<const char*, 8> kCurlMultiCodeTexts = {
    "Please call curl_multi_perform() soon",  // -1
    "No error",                               // 0
    "Invalid multi handle",                   // 1
    "Invalid easy handle",                    // 2
    "Out of memory",                          // 3
    "Internal error",                         // 4
    "Invalid socket argument",                // 5
    "Unknown option",                         // 6
};

// Nothing is cached: each call asks the context that is current at that moment, so the same code
// can give a different text under another context. The text must not be null; CurlCodeText tests
// its entry first, and the multi table has no null entries.
UText<UTF8> Overridable(const char* text) {
  return FormatOverrideContext::Current().Lookup(UText<UTF8>(text));
}

// Builds the sentence shared by both kinds of codes. The arguments are appended in the order in
// which the placeholders stand in the format, so a changed format here needs its arguments changed
// with it.
CopiedUString<UTF8> FormatCodeMessage(std::int32_t code, UText<UTF8> error, UText<UTF8> more) {
  // The number is printed unsigned, while the texts are looked up with the signed code. The multi
  // code -1 therefore finds its own text but appears as 4294967295 in the message.
  const auto digits = FormatDecimal<UInt32>(static_cast<UInt32>(code));
  // Two separate formats, so that a message without further detail does not end in a dangling
  // colon. Code 7 alone gives "HTTP Error 7: Couldn't connect to server"; with a detail, another
  // colon and the detail follow. Each format is a text of its own, so a replacement for one does
  // not cover the other.
  if (more.IsEmpty()) {
    return FormatText(OverridableFormat("HTTP Error {code}: {error}") + digits.Text() + error);
  }
  return FormatText(OverridableFormat("HTTP Error {code}: {error}: {more_error}") + digits.Text() +
                    error + more);
}

}  // namespace

UText<UTF8> CurlCodeText(std::int32_t code) {
  // The range tests must come before the table access, as the short circuit is what keeps a
  // negative code or one of 89 and above from reading outside the array. A code within the range
  // can still have a null entry, such as 4, and gets the unknown text too.
  if (code < 0 || code >= static_cast<std::int32_t>(kCurlCodeTexts.size()) ||
      kCurlCodeTexts[code] == nullptr) {
    return Overridable(kUnknownError);
  }
  return Overridable(kCurlCodeTexts[code]);
}

UText<UTF8> CurlMultiCodeText(std::int32_t code) {
  // The table starts at code -1, so it is read at code + 1 and its 8 entries cover -1 to 6. Code 6
  // reads the last entry, index 7; code 7 is the first one refused. The size is cast to a signed
  // type before the comparison, since against an unsigned size -1 would turn into a huge number
  // and be refused.
  if (code < -1 || code >= static_cast<std::int32_t>(kCurlMultiCodeTexts.size()) - 1) {
    return Overridable(kUnknownError);
  }
  return Overridable(kCurlMultiCodeTexts[code + 1]);
}

CopiedUString<UTF8> FormatCurlErrorText(std::int32_t code, UText<UTF8> errorBufferText) {
  // Code 18 gets a wording of its own here, while CurlCodeText(18) still returns the table's
  // "Transferred a partial file". The two functions thus differ for this one code, and a change to
  // the table entry does not show in the formatted message.
  const UText<UTF8> error =
      code == 18 ? Overridable("An unknown error occurred while transferring data from the server")
                 : CurlCodeText(code);
  // The caller's buffer text becomes the third part of the sentence; when it is empty, the message
  // ends after the error text.
  return FormatCodeMessage(code, error, errorBufferText);
}

CopiedUString<UTF8> FormatCurlMultiErrorText(std::int32_t code) {
  // There is no detail text for a multi code, so the empty argument selects the two-part format:
  // code 3 gives "HTTP Error 3: Out of memory". Nothing in the result tells that the number is a
  // multi code.
  return FormatCodeMessage(code, CurlMultiCodeText(code), UText<UTF8>());
}
