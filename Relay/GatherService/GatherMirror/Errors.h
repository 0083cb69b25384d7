#pragma once

// The gather mirror's plug-ins raise no failures of their own: what escapes a request is a file,
// gather-state or socket failure of the folders they use, answered at the request's boundary.
