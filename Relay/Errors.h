#pragma once

// The relay's executable has no failure classes of its own: the run sequence ends on the failures
// of the components it builds (a missing storage path raises MissingRegistrySetting, Settings/),
// which the run callback logs as "Error detected during RelayRun() :" with their text.
