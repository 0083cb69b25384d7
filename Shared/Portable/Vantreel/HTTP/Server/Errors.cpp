/*
 * Gives three of the HTTP server's exception types their fixed or formatted messages, so that
 * whoever raises one supplies at most the missing parameter's name.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"

#include "Shared/Portable/Vantreel/Text/FormatText.h"

URLParameterNotFound::URLParameterNotFound(UText<UTF8> name)
    : NonDumpableExceptionPL(FormatText("Parameter \"{param}\" not found.", name)) {}

InvalidParameterString::InvalidParameterString()
    : NonDumpableExceptionPL(
          UText<UTF8>("Tried to load invalid parameters into a CGIParameterMgr.")) {}

NullPlugInError::NullPlugInError() : ExceptionPL(UText<UTF8>("Null pointer in 'push_back()'")) {}
