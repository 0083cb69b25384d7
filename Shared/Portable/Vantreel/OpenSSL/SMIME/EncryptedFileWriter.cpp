/*
 * Frames an encryptor's output as one file, with the output's own Begin and End outermost.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptedFileWriter.h"

void EncryptedFileWriter::SetOutput(DataReceiver& output, X509* recipient,
                                    const EVP_CIPHER* cipher) {
  AutoX509Stack recipients = NewX509Stack();
  recipients.Push(recipient);
  recipients_ = std::move(recipients);
  output_ = &output;
  passThrough_.SetTarget(output);
  encryptor_.Init(passThrough_, recipients_.Get(), cipher);
}

void EncryptedFileWriter::Begin() {
  output_->Begin();
  // Written straight to the output, so the magic stays outside the encryption.
  output_->Write(kMagic, kMagic + sizeof kMagic);
  encryptor_.Begin();
}

void EncryptedFileWriter::End() {
  encryptor_.End();
  output_->End();
}
