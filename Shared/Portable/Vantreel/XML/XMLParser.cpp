#include "Shared/Portable/Vantreel/XML/XMLParser.h"

#include <new>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/TextConversion.h"
#include "Shared/Portable/Vantreel/XML/DataReaderInputSource.h"
#include "Shared/Portable/Vantreel/XML/Errors.h"
#include "Shared/Portable/Vantreel/XML/SAXHandler.h"
#include "Shared/Portable/Vantreel/XML/XercesText.h"

using xercesc::XMLUni;

namespace {

// Runs a Xerces call, turning the failures that Xerces raises itself (instead of reporting them to
// the handler) into ours.
template <class Call>
void CallXerces(Call call) {
  try {
    call();
  } catch (const xercesc::OutOfMemoryException&) {
    throw std::bad_alloc();
  } catch (const xercesc::XMLException& exception) {
    throw XMLParsingError(
        FormatText("XML parsing error: {msg}", XercesTextToUTF8(exception.getMessage())));
  }
}

}  // namespace

// Declared so that they are destroyed in the order reader, handler, resolver.
struct XMLParser::Parts {
  std::unique_ptr<SAXEntityResolver> resolver;
  std::unique_ptr<SAXHandler> handler;
  std::unique_ptr<xercesc::SAX2XMLReader> reader;
};

XMLParser::XMLParser(XMLReceiver& receiver, const FileLocation* schema,
                     XMLEntitySource* entitySource)
    : parts_(std::make_unique<Parts>()) {
  parts_->handler = std::make_unique<SAXHandler>(receiver);
  parts_->reader.reset(
      xercesc::XMLReaderFactory::createXMLReader(xercesc::XMLPlatformUtils::fgMemoryManager));
  xercesc::SAX2XMLReader& reader = *parts_->reader;
  reader.setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
  reader.setFeature(XMLUni::fgXercesSchema, true);
  reader.setFeature(XMLUni::fgXercesSchemaFullChecking, true);
  if (entitySource != nullptr) {
    parts_->resolver = std::make_unique<SAXEntityResolver>(*entitySource);
    reader.setEntityResolver(parts_->resolver.get());
  }
  // The handler reports errors from the schema's loading on.
  reader.setContentHandler(parts_->handler.get());
  reader.setErrorHandler(parts_->handler.get());
  if (schema != nullptr) {
    reader.setFeature(XMLUni::fgSAX2CoreValidation, true);
    reader.setFeature(XMLUni::fgXercesDynamic, false);
    WindowsPlatform::FileReadingPath file(*schema);
    FileReader fileReader(file, 0);
    // Named by its path, so that schemas it includes resolve against it.
    const CopiedUString<UTF16> path = ToWideCString(schema->Text());
    const DataReaderInputSource source(fileReader, path.begin());
    CallXerces([&] { reader.loadGrammar(source, xercesc::Grammar::SchemaGrammarType, true); });
    reader.setFeature(XMLUni::fgXercesUseCachedGrammarInParse, true);
  } else {
    reader.setFeature(XMLUni::fgSAX2CoreValidation, false);
  }
  // A document from outside never makes the reader open a file or a connection: schema locations
  // it names (xsi:schemaLocation) are not loaded.
  reader.setFeature(XMLUni::fgXercesLoadSchema, false);
  reader.setLexicalHandler(parts_->handler.get());  // refuses document type declarations
}

XMLParser::~XMLParser() = default;

void XMLParser::Parse(DataReader& document) {
  DataReaderInputSource source(document);
  try {
    parts_->reader->parse(source);
  } catch (const xercesc::OutOfMemoryException&) {
    throw std::bad_alloc();
  } catch (const xercesc::XMLException& exception) {
    // Failures that Xerces raises itself instead of reporting them to the handler.
    throw XMLParsingError(
        FormatText("XML parsing error: {msg}", XercesTextToUTF8(exception.getMessage())));
  }
}
