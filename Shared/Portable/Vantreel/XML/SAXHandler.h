#pragma once
// Internal to XML/: includes Xerces-C headers, so only this folder's .cpp files include it.
#include <cstdint>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>

#include "Shared/Portable/Vantreel/XML/XMLEntitySource.h"
#include "Shared/Portable/Vantreel/XML/XMLReceiver.h"

// The Xerces handler of one parse: turns start tags (local names, attributes by local name, a later
// one of the same name winning), character data and end tags into UTF-8 calls of an XMLReceiver.
// The start tag of element kMaxXMLNesting + 1 (XMLNesting.h) throws XMLNestingTooDeep.
// Warnings go to the debug log channel; errors and fatal errors throw XMLParsingError, which ends
// the parse and leaves it. Installed as the lexical handler too, it refuses a document type
// declaration as soon as its name is read, before any of its declarations is processed (this Xerces
// has no reader feature for that). Every other event is ignored. The receiver must outlive the
// handler.
class SAXHandler : public xercesc::DefaultHandler {
 public:
  explicit SAXHandler(XMLReceiver& receiver) noexcept : receiver_(&receiver) {}

  void startElement(const XMLCh* const uri, const XMLCh* const localName,
                    const XMLCh* const qualifiedName,
                    const xercesc::Attributes& attributes) override;
  void endElement(const XMLCh* const uri, const XMLCh* const localName,
                  const XMLCh* const qualifiedName) override;
  void characters(const XMLCh* const characters, const XMLSize_t length) override;
  void setDocumentLocator(const xercesc::Locator* const locator) override { locator_ = locator; }
  void startDTD(const XMLCh* const name, const XMLCh* const publicId,
                const XMLCh* const systemId) override;
  void warning(const xercesc::SAXParseException& exception) override;
  void error(const xercesc::SAXParseException& exception) override;
  void fatalError(const xercesc::SAXParseException& exception) override;

 private:
  XMLReceiver* receiver_;
  const xercesc::Locator* locator_ = nullptr;
  std::uint32_t openElements_ = 0;
};

// The Xerces entity resolver over an XMLEntitySource: each entity becomes a DataReaderInputSource
// (which Xerces owns and deletes) over the reader the source gives, named by the entity's system
// identifier. The source must outlive it.
class SAXEntityResolver : public xercesc::EntityResolver {
 public:
  explicit SAXEntityResolver(XMLEntitySource& source) noexcept : source_(&source) {}
  xercesc::InputSource* resolveEntity(const XMLCh* const publicId,
                                      const XMLCh* const systemId) override;

 private:
  XMLEntitySource* source_;
};

// "XML parsing error: {msg} Line {num}, Character {pos}" for a Xerces parse exception.
CopiedUString<UTF8> FormatXMLParseError(const xercesc::SAXParseException& exception);
