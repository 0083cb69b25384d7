#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Relative paths that come from outside (archive entry names, file-list names, URL paths) and the
// containment of one location in another. A name from outside is split at '/' and at '\' alike and
// normalised, so that appending it can never leave its base; the result is composed with '/'.

// The components of a path in order.
using PathComponentList = std::vector<CopiedUString<UTF8>>;

// Cuts the text at every '/' and every '\'; every piece between two separators is a component,
// empty pieces included ("a//b" gives a, "", b; "" gives one empty component). NUL bytes are kept.
PathComponentList SplitPathComponents(UText<UTF8> path);

// Walking from the front: removes empty and "." components; a ".." removes itself and the
// component before it, or only itself at the front ("a/../../b" gives b, "../x" gives x).
void NormalizePathComponents(PathComponentList& components);

// The location of `relativePath` under `base`, never above it: the path is split and normalised and
// each component is appended as a validated FileName ("../../etc/x" under "/srv/base" gives
// "/srv/base/etc/x"; "/abs/x" gives "/srv/base/abs/x"; "" gives the base). Raises
// EmptyFileLocationError for an empty base, and IllegalFileName, with nothing appended, when the
// text holds a NUL byte (checked before any ".." is applied), when a component holds a reserved
// byte, or when a component is longer than 256 bytes.
FileLocation AppendRelativePath(const FileLocation& base, UText<UTF8> relativePath);

// True when `location` is `directory` or lies anywhere below it. Both are normalised first (split
// at '/', empty and "." components dropped, ".." resolved, a ".." at the root staying there; a
// relative path keeps its leading ".."s) and compared component by component, byte for byte, so
// "/srv/base/x/.." is within "/srv/base" and "/srv/base/../x" and "/SRV/base/x" are not. An
// absolute path is never within a relative one, nor the reverse. Symbolic links are not resolved.
// Raises EmptyFileLocationError when either is empty.
bool LocationIsWithin(const FileLocation& directory, const FileLocation& location);
// The same test, false when the two name the same place.
bool LocationIsBelow(const FileLocation& directory, const FileLocation& location);
