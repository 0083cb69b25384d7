#pragma once

// The setting reads raise no failure of their own: MissingRegistrySetting (Settings/ of the
// foundation) for a storage path that is not configured and the file layer's failures of creating
// a folder pass through. A stored number out of its bounds is no failure: it is corrected.
