/*
 * Lets Xerces pull a document out of a DataReader: the source makes a stream, and the stream
 * copies bytes straight into the parser's buffer.
 */
#include "Shared/Portable/Vantreel/XML/DataReaderInputSource.h"

#include <xercesc/util/PlatformUtils.hpp>

DataReaderInputSource::DataReaderInputSource(DataReader& reader, const XMLCh* systemId)
    : xercesc::InputSource(xercesc::XMLPlatformUtils::fgMemoryManager), reader_(&reader) {
  if (systemId != nullptr) {
    setSystemId(systemId);
  }
}

xercesc::BinInputStream* DataReaderInputSource::makeStream() const {
  // Allocated through the source's memory manager; the caller owns the stream.
  return new (getMemoryManager()) DataReaderBinInputStream(*reader_);
}

XMLSize_t DataReaderBinInputStream::readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) {
  char* const begin = reinterpret_cast<char*>(toFill);
  MutableByteRange range{begin, begin + maxToRead};
  // A request for no bytes must not enter the loop, which could otherwise never advance.
  while (range.position == begin && maxToRead != 0 && reader_->HasData()) {
    reader_->ReadSome(range);
  }
  const XMLSize_t read = static_cast<XMLSize_t>(range.position - begin);
  delivered_ += read;
  return read;
}
