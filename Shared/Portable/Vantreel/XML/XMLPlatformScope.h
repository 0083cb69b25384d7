#pragma once
#include "Shared/Portable/Vantreel/XML/XMLPlatform.h"

// The XML reader's start and end paired for a scope, such as the service's run: the constructor
// calls InitializeXMLPlatform (its failure raises from the constructor, leaving nothing to end) and
// the destructor TerminateXMLPlatform, also when the scope is left by an exception.
// Threads: as XMLPlatform.h; made and destroyed on one thread.
class XMLPlatformScope {
 public:
  XMLPlatformScope() { InitializeXMLPlatform(); }
  ~XMLPlatformScope() { TerminateXMLPlatform(); }
  XMLPlatformScope(const XMLPlatformScope&) = delete;
  XMLPlatformScope& operator=(const XMLPlatformScope&) = delete;
};
