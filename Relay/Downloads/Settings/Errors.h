#pragma once

// The download settings raise no failure of their own: MissingRegistrySetting (Settings/ of the
// foundation) for a storage path that is not configured and the file layer's failures of creating
// the folders it is asked for pass through. A stored number out of its bounds is no failure: it is
// corrected and written back.
