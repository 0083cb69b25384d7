/*
 * Decides from the first byte and the length alone, without touching the disk.
 */
#include "Shared/Portable/Vantreel/Files/PathRootInfo.h"

PathRootInfo AnalyzePathRoot(UText<UTF8> path) {
  PathRootInfo info;
  if (!path.IsEmpty() && *path.begin() == '/') {
    info.isAbsolute = true;
    info.isRoot = path.Length() == 1;
  }
  return info;
}
