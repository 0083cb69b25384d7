#pragma once
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncDataWriter.h"

// Writes to a client's connection without blocking (AcceptedSocket::Write, plain or TLS): a socket
// without room takes nothing. A plain connection takes file bytes with sendfile
// (AcceptedSocket::SendFile), after a head written with more to come (WriteBeforeFile). Raises the connection's failures (SocketError, SSL_write_Failed).
// Ownership: borrows the connection, which must outlive the writer. Threads: the service thread.
class AsyncSocketWriter : public AsyncDataWriter {
 public:
  explicit AsyncSocketWriter(AcceptedSocket& connection) noexcept : connection_(&connection) {}
  void Write(ConstByteRange& range) override { connection_->Write(range); }
  void WriteBeforeFile(ConstByteRange& range) override { connection_->Write(range, true); }
  bool CanSendFile() const override { return connection_->IsOpen() && !connection_->IsTLS(); }
  std::int64_t SendFile(int descriptor, std::uint64_t offset, std::size_t count) override {
    return connection_->SendFile(descriptor, offset, count);
  }

 private:
  AcceptedSocket* connection_;
};
