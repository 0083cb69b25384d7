#include "Relay/GatherService/Masthead/MastheadOperatorList.h"

#include <stdexcept>
bool ParseOperatorList(MastheadRecord&, UText<UTF8>, bool) { throw std::logic_error("TODO"); }
void ReadOperatorListPart(const FileLocation&, MastheadRecord&) { throw std::logic_error("TODO"); }
