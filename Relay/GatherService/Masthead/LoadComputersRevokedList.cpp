#include "Relay/GatherService/Masthead/LoadComputersRevokedList.h"

#include <stdexcept>
void LoadComputersRevokedList(const STDFileList&, const FileLocation&) { throw std::logic_error("TODO"); }
