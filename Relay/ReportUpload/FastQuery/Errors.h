#pragma once

// Fast questions have no failure class of their own. Reading one from a peer raises the JSON
// accessors' failures (JSON/Errors.h, Values/Errors.h): JSONTypeMismatch for a value or member of
// another kind, NoSuchJSONValue for a missing "queryId", "operatorId" or "queryBody", and
// NumeralTooLarge for a "queryId" or "operatorId" outside 0..4294967295.
