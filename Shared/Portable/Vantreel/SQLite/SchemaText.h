#pragma once
#include "Shared/Portable/Vantreel/SQLite/Errors.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

namespace SQLite {

// The schema of a database as one text: the creating statement of every table in name order, then
// of every explicitly created index in name order (indexes that SQLite makes by itself have none),
// each followed by ";" with nothing between them: "CREATE TABLE t(a unique);CREATE INDEX i on
// t(a);". An empty database gives "". Components compare it with the schema they expect and
// re-create or upgrade their database when it differs. Raises SQLite::Error.
CopiedUString<UTF8> GetSchemaText(sqlite3* connection);

}  // namespace SQLite
