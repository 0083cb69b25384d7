#pragma once
#include <exception>
#include <utility>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"

// The base of the two stream adapters that put a pipeline stage under a libcrypto BIO chain
// (DataWriterBIO, DataReaderBIO). The stage's failure cannot cross libcrypto: the BIO callbacks
// keep it and answer -1, so the libcrypto call fails with its own error, and Guard raises the kept
// failure in its place (a full disk under an encrypted file is the file error, not BIOWriteFailed).
// The failure is kept as the exception itself (never copied into another type), since it is raised
// again on the same thread at once.
// Ownership: holds one reference to its BIO, the chain that takes the BIO holds another; the BIO
// only points to the adapter while the adapter lives, so a chain that outlives it gets -1.
// Threads: the thread that drives the chain.
class DataStreamBIO {
 public:
  DataStreamBIO(const DataStreamBIO&) = delete;
  DataStreamBIO& operator=(const DataStreamBIO&) = delete;

  // A new reference to the BIO, for a chain to take over (BIO_push, PKCS7DataInit).
  AutoBIO NewReference() const;
  // Runs the libcrypto call; when it raises an OpenSSLError while a failure of the stage is kept,
  // the kept failure is raised instead (and libcrypto's queued errors are dropped). A failure kept
  // by a call that reported no error is raised too.
  template <class Body>
  void Guard(Body&& body) {
    try {
      std::forward<Body>(body)();
    } catch (const OpenSSLError&) {
      RethrowFailure();
      throw;
    }
    RethrowFailure();
  }
  // Raises the kept failure, once, if there is one.
  void RethrowFailure();

 protected:
  // A new BIO of the method, pointing at this adapter (NewBIOFailed).
  explicit DataStreamBIO(const BIO_METHOD* method);
  ~DataStreamBIO();

  // For the callbacks: the adapter of the BIO (null once it is gone) and the place of the failure.
  static DataStreamBIO* Of(BIO* bio) noexcept;
  // Inside a catch block: keeps the exception being handled.
  void KeepCurrentFailure() noexcept;
  bool HasFailed() const noexcept { return failure_ != nullptr; }

 private:
  SingleBIO bio_;
  std::exception_ptr failure_;
};
