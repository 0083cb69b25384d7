/*
 * Decodes an agent transform, checking version, type and length in that order, so the first check
 * that fails names the error.
 */
#include "Shared/Portable/Vantreel/FileLists/STDFileTransform.h"

#include "Shared/Portable/Vantreel/FileLists/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/CipherLengths.h"

STDFileTransform ParseSTDFileTransform(UText<UTF8> bytes) {
  const std::string_view data = bytes.View();
  if (data.empty() || data[0] != 0) {
    throw InvalidSTDFileTransform("Invalid agent-transform (incompatible version)");
  }
  if (data.size() < 2) {
    throw InvalidSTDFileTransform("Invalid agent-transform (type is missing)");
  }
  STDFileTransform transform;
  transform.type = static_cast<unsigned char>(data[1]);
  // These types return before the length check, so later bytes are ignored and vector and key stay
  // empty.
  if (transform.type == 0 || transform.type == 1) {
    return transform;
  }
  if (transform.type != 2) {
    throw InvalidSTDFileTransform("Invalid agent-transform (unknown type)");
  }
  const std::size_t vectorLength = AES256CBCIVLength();
  const std::size_t keyLength = AES256CBCKeyLength();
  const std::string_view rest = data.substr(2);
  // With lengths 16 and 32, 47 bytes raise and 48 pass: bytes 0 to 15 become the vector, 16 to 47
  // the key.
  if (rest.size() < vectorLength + keyLength) {
    throw InvalidSTDFileTransform("Invalid agent-transform (encryption key size is too short)");
  }
  transform.initializationVector = rest.substr(0, vectorLength);
  transform.key = rest.substr(vectorLength, keyLength);
  return transform;
}
