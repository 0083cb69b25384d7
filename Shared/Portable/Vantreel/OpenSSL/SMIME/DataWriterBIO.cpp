/*
 * Turns what a libcrypto chain writes at its end into DataWriter writes. The method table leads
 * both kinds of write to one callback, which finds its adapter through the BIO.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/DataWriterBIO.h"

#include <openssl/bio.h>

#include <cstring>

DataWriterBIO::DataWriterBIO(DataWriter& target) : DataStreamBIO(Method()), target_(&target) {}

int DataWriterBIO::Write(BIO* bio, const char* data, int length) noexcept {
  auto* const adapter = static_cast<DataWriterBIO*>(Of(bio));
  BIO_clear_retry_flags(bio);
  // While a failure is kept, further writes are refused before they reach the target.
  if (adapter == nullptr || adapter->HasFailed() || length < 0) {
    return -1;
  }
  try {
    adapter->target_->Write(data, data + length);
  } catch (...) {
    adapter->KeepCurrentFailure();  // libcrypto's call fails; Guard raises this instead
    return -1;
  }
  return length;
}

int DataWriterBIO::Puts(BIO* bio, const char* text) noexcept {
  return Write(bio, text, static_cast<int>(std::strlen(text)));
}

long DataWriterBIO::Control(BIO*, int command, long, void*) noexcept {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* DataWriterBIO::Method() {
  // A null table is remembered too, so after a failed BIO_meth_new each later call throws as well.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "data writer");
    if (made != nullptr) {
      BIO_meth_set_write(made, Write);
      BIO_meth_set_puts(made, Puts);
      BIO_meth_set_ctrl(made, Control);
    }
    return made;
  }();
  if (method == nullptr) {
    throw NewBIOFailed();
  }
  return method;
}
