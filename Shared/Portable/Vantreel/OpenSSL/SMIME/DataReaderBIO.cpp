/*
 * Lets libcrypto pull bytes from a DataReader through a BIO. Read and Control are called from C
 * code, which exceptions must not cross, so both catch everything and keep the failure in the
 * adapter for a later rethrow.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/DataReaderBIO.h"

#include <openssl/bio.h>

DataReaderBIO::DataReaderBIO(DataReader& source) : DataStreamBIO(Method()), source_(&source) {}

int DataReaderBIO::Read(BIO* bio, char* data, int length) noexcept {
  auto* const adapter = static_cast<DataReaderBIO*>(Of(bio));
  // Without a retry flag, callers take 0 or -1 as final rather than as a request to try again.
  BIO_clear_retry_flags(bio);
  // The adapter is null once it was destroyed while libcrypto still held a reference to the BIO.
  // After a failure the source is not read again.
  if (adapter == nullptr || adapter->HasFailed() || length < 0) {
    return -1;
  }
  try {
    MutableByteRange range(data, data + length);
    // ReadSome may return no bytes before the end; passing that on as 0 would look like end of
    // file.
    while (range.position == data && length > 0) {
      if (adapter->source_->AtEnd()) {
        return 0;
      }
      adapter->source_->ReadSome(range);
    }
    return static_cast<int>(range.position - data);
  } catch (...) {
    adapter->KeepCurrentFailure();  // libcrypto's call fails; Guard raises this instead
    return -1;
  }
}

long DataReaderBIO::Control(BIO* bio, int command, long, void*) noexcept {
  auto* const adapter = static_cast<DataReaderBIO*>(Of(bio));
  if (adapter == nullptr || (command != BIO_CTRL_EOF && command != BIO_CTRL_PENDING)) {
    return 0;
  }
  try {
    const bool atEnd = adapter->source_->AtEnd();
    return command == BIO_CTRL_EOF ? (atEnd ? 1 : 0) : (atEnd ? 0 : 1);
  } catch (...) {
    adapter->KeepCurrentFailure();
    // A failed reader answers as ended with nothing pending, so that a caller has no reason to
    // wait for more.
    return command == BIO_CTRL_EOF ? 1 : 0;
  }
}

const BIO_METHOD* DataReaderBIO::Method() {
  // Made once for the process. A failed creation is kept as null, so later calls throw as well.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "data reader");
    if (made != nullptr) {
      BIO_meth_set_read(made, Read);
      BIO_meth_set_ctrl(made, Control);
    }
    return made;
  }();
  if (method == nullptr) {
    throw NewBIOFailed();
  }
  return method;
}
