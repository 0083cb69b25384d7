#pragma once

// The gather options have no failure classes of their own. They pass on those of what they use:
// MissingRegistrySetting (Settings/Errors.h) from the folders under a storage path that is not
// configured, the file errors of folder creation (Files/Errors.h), IllegalFileName for a path
// setting the file system cannot hold, and URLPathNonAscii (HTTP/Errors.h) for a parent or download
// mirror URL with a byte of 0x80 or above.
