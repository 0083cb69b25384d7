#include "Relay/GatherService/Masthead/ReadMastheadFile.h"

#include <stdexcept>
void ReadMastheadFile(MastheadRecord&, const FileLocation&, std::uint32_t) { throw std::logic_error("TODO"); }
