#pragma once
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/DataStreamBIO.h"

// The "data reader" stream adapter: a source BIO whose reads come from a DataReader (ReadSome
// until it gives bytes or the reader is at its end, which reads as 0), for the start of a
// libcrypto chain that reads from the pipeline (the decryption of an encrypted file). End-of-file
// answers AtEnd, pending data answers not AtEnd, every other control 0. A read that the reader
// raises on answers -1 and keeps the failure for Guard (DataStreamBIO.h).
// Ownership: borrows the reader, which must outlive the adapter. Threads: the chain's thread.
class DataReaderBIO : public DataStreamBIO {
 public:
  explicit DataReaderBIO(DataReader& source);

 private:
  static int Read(BIO* bio, char* data, int length) noexcept;
  static long Control(BIO* bio, int command, long number, void* pointer) noexcept;
  // The process's method table, made at the first use (NewBIOFailed when it cannot be).
  static const BIO_METHOD* Method();

  DataReader* source_;
};
