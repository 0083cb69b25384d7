/*
 * Converts the text of the Xerces callbacks to UTF-8 and hands each event to the receiver at once,
 * keeping only a count of open elements between events. That count rises in startElement and falls
 * in endElement, so the two must stay paired for the nesting limit to hold. Refusals leave as
 * exceptions thrown through the running Xerces parse, with a position taken from the document
 * locator or from the Xerces exception. The entity resolver works apart from these events and only
 * supplies input for external entities.
 */
#include "Shared/Portable/Vantreel/XML/SAXHandler.h"

#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/XML/DataReaderInputSource.h"
#include "Shared/Portable/Vantreel/XML/Errors.h"
#include "Shared/Portable/Vantreel/XML/XMLNesting.h"
#include "Shared/Portable/Vantreel/XML/XercesText.h"

CopiedUString<UTF8> FormatXMLParseError(const xercesc::SAXParseException& exception) {
  return FormatXMLParseError(XercesTextToUTF8(exception.getMessage()), exception.getLineNumber(),
                             exception.getColumnNumber());
}

void SAXHandler::startElement(const XMLCh* const, const XMLCh* const localName, const XMLCh* const,
                              const xercesc::Attributes& attributes) {
  // Tested before the increment, so exactly kMaxXMLNesting elements may be open at once, and the
  // receiver never hears of the refused one. Without a locator the position is given as 0, 0.
  if (openElements_ == kMaxXMLNesting) {
    throw XMLNestingTooDeep(locator_ == nullptr ? 0 : locator_->getLineNumber(),
                            locator_ == nullptr ? 0 : locator_->getColumnNumber());
  }
  ++openElements_;
  XMLAttributeMap map;
  for (XMLSize_t i = 0; i < attributes.getLength(); ++i) {
    // Keys are local names, so a:id and b:id fall on one entry.
    map.insert_or_assign(SharedText(XercesTextToUTF8(attributes.getLocalName(i))),
                         SharedText(XercesTextToUTF8(attributes.getValue(i))));
  }
  receiver_->StartElement(XercesTextToUTF8(localName), map);
}

void SAXHandler::endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) {
  --openElements_;
  receiver_->EndElement();
}

void SAXHandler::characters(const XMLCh* const characters, const XMLSize_t length) {
  receiver_->Text(XercesTextToUTF8(characters, length));
}

void SAXHandler::startDTD(const XMLCh* const, const XMLCh* const, const XMLCh* const) {
  throw XMLParsingError(FormatXMLParseError("a document type declaration is not allowed",
                                            locator_ == nullptr ? 0 : locator_->getLineNumber(),
                                            locator_ == nullptr ? 0 : locator_->getColumnNumber()));
}

void SAXHandler::warning(const xercesc::SAXParseException& exception) {
  // Asked first so that no message is built while the channel is off.
  if (FoundationLog::IsEnabled(kDebugChannel)) {
    FoundationLog::Write(kDebugChannel, FormatXMLParseError(exception));
  }
}

void SAXHandler::error(const xercesc::SAXParseException& exception) {
  // Xerces reports recoverable errors here, such as schema violations, and would go on parsing
  // after a normal return.
  throw XMLParsingError(FormatXMLParseError(exception));
}

void SAXHandler::fatalError(const xercesc::SAXParseException& exception) {
  throw XMLParsingError(FormatXMLParseError(exception));
}

xercesc::InputSource* SAXEntityResolver::resolveEntity(const XMLCh* const publicId,
                                                       const XMLCh* const systemId) {
  DataReader& reader = source_->Resolve(XercesTextToUTF8(publicId), XercesTextToUTF8(systemId));
  return new DataReaderInputSource(reader, systemId);
}
