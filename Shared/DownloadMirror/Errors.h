#pragma once

// The download status vocabularies raise no failure of their own: a value outside its table is a
// requirement failure of the caller, and a status outside 0 to 6 is InvalidDownloadStateStatus
// (Relay/DownloadRequest/Targets/Errors.h).
