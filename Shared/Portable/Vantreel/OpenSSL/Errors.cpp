/*
 * Builds the texts of the cryptography layer's exceptions. An OpenSSLError drains the thread's
 * libcrypto error queue while it is constructed, so it has to be raised before another libcrypto
 * call can change that queue. The remaining classes format their message from the arguments they
 * are given.
 */
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"

#include <openssl/err.h>

#include <cstdio>

#include "Shared/Portable/Vantreel/Exceptions/CaughtException.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// Every error queued on the calling thread, oldest first, joined by "; "; the queue is left empty.
std::string TakeQueuedReasons() {
  std::string reasons;
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, which ends the
  // loop.
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    if (!reasons.empty()) {
      reasons += "; ";
    }
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      reasons += reason;
    } else {
      // Room for "error:", up to 16 hexadecimal digits where long has 64 bits, and the terminator:
      // 23 bytes.
      char unnamed[32];
      std::snprintf(unnamed, sizeof unnamed, "error:%08lX", code);
      reasons += unnamed;
    }
  }
  return reasons;
}

}  // namespace

// The raised class arrives as an argument because typeid(*this) in a base constructor would name
// the base, not the derived class.
OpenSSLError::OpenSSLError(const std::type_info& type) : reasons_(TakeQueuedReasons()) {
  const char* className = ClassNameOf(type);
  message_ = reasons_.empty() ? std::string(className) : reasons_ + " (" + className + ")";
}

NoAuthorizedSignature::NoAuthorizedSignature(const std::type_info& type,
                                             std::shared_ptr<const CaughtException> cause)
    : cause_(std::move(cause)), message_(ClassNameOf(type)) {
  // Tests the member, since the parameter was moved from and is empty by now.
  if (cause_) {
    message_ += " (";
    message_ += cause_->Message().StdString();
    message_ += ")";
  }
}

// Only 0 counts as failure here; a negative result passes, so calls that report errors below zero
// need RequirePositive.
void RequireOpenSSLSuccess(int result) {
  if (result == 0) {
    throw OpenSSLError();
  }
}

Crypto_wrapper_load_library_Failed::Crypto_wrapper_load_library_Failed(UText<UTF8> path,
                                                                       UText<UTF8> loaderMessage)
    : ExceptionPL(FormatText("Dynamic library failed to load ({p}): {e}", path, loaderMessage)) {}

// The name's pointer is kept without a copy, so it must outlive the exception and its copies, as a
// string literal does.
Crypto_wrapper_load_function_Failed::Crypto_wrapper_load_function_Failed(const char* functionName,
                                                                         UText<UTF8> path)
    : ExceptionPL(FormatText("Failed to load crypto function '{f}' from library '{p}'",
                             UText<UTF8>(functionName), path)),
      functionName_(functionName) {}

Crypto_wrapper_unload_library_Failed::Crypto_wrapper_unload_library_Failed(UText<UTF8> path)
    : ExceptionPL(FormatText("Failed to unload dynamic library '{p}'", path)) {}

OpenSSLNoAlgorithm::OpenSSLNoAlgorithm()
    : ExceptionPL(UText<UTF8>("No algorithm specified in OpenSSLHashValue.")) {}

OpenSSLBadHashValueAlgorithm::OpenSSLBadHashValueAlgorithm(std::int32_t nid)
    : NonDumpableExceptionPL(
          FormatText("Bad OpenSSLHashValue algorithm NID ({n})", FormatDecimal(nid).Text())),
      nid_(nid) {}

InvalidHashAlgorithmNID::InvalidHashAlgorithmNID(std::int32_t nid)
    : ExceptionPL(FormatText("Invalid hash algorithm NID ({nid})", FormatDecimal(nid).Text())) {}

InvalidHashAlgorithmName::InvalidHashAlgorithmName(UText<UTF8> name)
    : NonDumpableExceptionPL(FormatText("Invalid hash algorithm name ({name})", name)) {}
