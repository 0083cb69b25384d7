#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// What the start of a path says about it. On this system a path is absolute when it begins with
// '/', and the one root is the text "/" itself; a longer text of slashes ("//") is absolute but not
// a root. There are no drive letters and no share paths: isUNC and hasDrive are never set and the
// root text is always empty. They stay so that callers written for both kinds of path compile
// unchanged.
struct PathRootInfo {
  bool isRoot = false;
  bool isAbsolute = false;
  bool isUNC = false;
  bool hasDrive = false;
  CopiedUString<UTF8> rootText;
};

// Analyses the text of a path (not a location: no trailing '/' is dropped first). An empty text
// sets nothing. Raises nothing.
PathRootInfo AnalyzePathRoot(UText<UTF8> path);
