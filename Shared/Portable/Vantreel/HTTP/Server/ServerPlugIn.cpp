#include "Shared/Portable/Vantreel/HTTP/Server/ServerPlugIn.h"

ServerPlugIn::ServerPlugIn(UText<UTF8> name) { paths_.emplace_back(name); }

void ServerPlugIn::AddPath(UText<UTF8> path) { paths_.emplace_back(path); }
