#pragma once

// The download cache raises no failure of its own: the SQLite layer's SQLite::Error, the file
// layer's failures, InvalidHexDigit for an undecodable row and NoSuchMappedHash for a download
// without both digests pass through.
