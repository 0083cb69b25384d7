#pragma once
#include "Shared/Portable/Vantreel/Data/DataWriter.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/DataStreamBIO.h"

// The "data writer" stream adapter: a sink BIO whose writes (BIO_write, BIO_puts) go to a
// DataWriter, for the end of a libcrypto chain that writes into the pipeline (Base64 of a
// signature, the cipher of an encrypted file). Flush answers 1, every other control 0. A write
// that the target raises on answers -1 and keeps the failure for Guard (DataStreamBIO.h).
// Ownership: borrows the target, which must outlive the adapter. Threads: the chain's thread.
class DataWriterBIO : public DataStreamBIO {
 public:
  explicit DataWriterBIO(DataWriter& target);

 private:
  static int Write(BIO* bio, const char* data, int length) noexcept;
  static int Puts(BIO* bio, const char* text) noexcept;
  static long Control(BIO* bio, int command, long number, void* pointer) noexcept;
  // The process's method table, made at the first use (NewBIOFailed when it cannot be).
  static const BIO_METHOD* Method();

  DataWriter* target_;
};
