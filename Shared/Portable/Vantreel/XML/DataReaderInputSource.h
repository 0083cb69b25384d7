#pragma once
// Internal to XML/: includes Xerces-C headers, so only this folder's .cpp files include it.
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>

#include "Shared/Portable/Vantreel/Data/DataReader.h"

// The Xerces input source over one of our DataReaders, which it does not own: every stream it makes
// reads the reader from where it stands. The reader must outlive the parse. The system identifier
// (null for none) names the document to Xerces: it resolves relative references against it and
// tells a schema and the schemas it includes apart by it.
class DataReaderInputSource : public xercesc::InputSource {
 public:
  explicit DataReaderInputSource(DataReader& reader, const XMLCh* systemId = nullptr);
  xercesc::BinInputStream* makeStream() const override;

 private:
  DataReader* reader_;
};

// The Xerces byte stream over a DataReader; counts the bytes it delivered (its position).
class DataReaderBinInputStream : public xercesc::BinInputStream {
 public:
  explicit DataReaderBinInputStream(DataReader& reader) noexcept : reader_(&reader) {}

  XMLFilePos curPos() const override { return delivered_; }
  // At most "maxToRead" bytes; 0 only at the end of the data (a reader that gives nothing for a
  // while is asked again).
  XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override;
  const XMLCh* getContentType() const override { return nullptr; }

 private:
  DataReader* reader_;
  std::uint64_t delivered_ = 0;
};
