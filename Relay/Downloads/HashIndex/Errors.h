#pragma once

// The hash index raises no failure of its own: an index file that cannot be read or trusted leaves
// its map empty, and FindByHash lets out the file layer's failures of reading a candidate file.
