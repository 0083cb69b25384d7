/*
 * Turns a false result of WriteAll into a raised WriteClientError, for code writing through
 * DataReceiver.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ClientWriter.h"

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"

void ClientWriter::Write(const char* begin, const char* end) {
  if (!WriteAll(ConstByteRange(begin, end))) {
    throw WriteClientError();
  }
}
