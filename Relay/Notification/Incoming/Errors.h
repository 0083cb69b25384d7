#pragma once

// The incoming notifications have no failure classes of their own. A request to "notify" passes on
// the failures of the body reader (NoJSONValue, InvalidJSON, DataOverflow, ZlibError,
// HTTPBodySizeLimitReached) and of ReadRelayNotificationJSON (JSONTypeMismatch, NoSuchJSONValue,
// NumeralTooLarge, ...), which end it through the plug-in base as the sender's bad input. The
// processing task raises nothing: the failure of one part of the news is logged and the rest goes
// on.
