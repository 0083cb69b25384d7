/*
 * Starts and stops Xerces for the whole process; a failed start leaves as an ExceptionPL carrying
 * the Xerces message in UTF-8, so a caller need not know any Xerces exception type.
 */
#include "Shared/Portable/Vantreel/XML/XMLPlatform.h"

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/XML/XercesText.h"

void InitializeXMLPlatform() {
  try {
    xercesc::XMLPlatformUtils::Initialize("en_US", nullptr, nullptr, nullptr);
  } catch (const xercesc::XMLException& exception) {
    throw ExceptionPL(FormatText("Unable to initialize the XML platform: {msg}",
                                 XercesTextToUTF8(exception.getMessage())));
  }
}

void TerminateXMLPlatform() { xercesc::XMLPlatformUtils::Terminate(); }
