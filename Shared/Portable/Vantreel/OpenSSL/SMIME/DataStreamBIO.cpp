/*
 * Ties a BIO to its C++ adapter and carries an exception past libcrypto's C frames: a callback
 * stores it, and RethrowFailure raises it afterwards.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/DataStreamBIO.h"

#include <openssl/bio.h>
#include <openssl/err.h>

DataStreamBIO::DataStreamBIO(const BIO_METHOD* method) {
  bio_.Reset(BIO_new(method));
  if (!bio_) {
    throw NewBIOFailed();
  }
  BIO_set_data(bio_.Get(), this);
  // libcrypto refuses reads and writes on a BIO not marked initialized.
  BIO_set_init(bio_.Get(), 1);
}

// The BIO can outlive the adapter through NewReference; null tells later callbacks that it is
// gone.
DataStreamBIO::~DataStreamBIO() { BIO_set_data(bio_.Get(), nullptr); }

AutoBIO DataStreamBIO::NewReference() const {
  BIO_up_ref(bio_.Get());
  return AutoBIO(bio_.Get());
}

void DataStreamBIO::RethrowFailure() {
  if (failure_) {
    // Emptied before the throw, so one failure is raised only once.
    const std::exception_ptr failure = std::exchange(failure_, nullptr);
    ERR_clear_error();
    std::rethrow_exception(failure);
  }
}

DataStreamBIO* DataStreamBIO::Of(BIO* bio) noexcept {
  return static_cast<DataStreamBIO*>(BIO_get_data(bio));
}

void DataStreamBIO::KeepCurrentFailure() noexcept {
  // The first failure wins, as later ones may only follow from it.
  if (!failure_) {
    failure_ = std::current_exception();
  }
}
