#include "Shared/Portable/Vantreel/XML/Errors.h"

#include "Shared/Portable/Vantreel/Text/FormatText.h"

InvalidXMLElementName::InvalidXMLElementName(UText<UTF8> name)
    : ExceptionPL(FormatText("Unable to write XML element with invalid element name '{s}'", name)) {
}

InvalidXMLAttributeName::InvalidXMLAttributeName(UText<UTF8> elementName, UText<UTF8> attributeName)
    : ExceptionPL(
          FormatText("Unable to write XML element '{elementName}' with invalid attribute name "
                     "'{attributeName}'",
                     elementName, attributeName)) {}

NoMoreItemsException::NoMoreItemsException()
    : ExceptionPL("A ListPL iterator walked off the end of the list.") {}
