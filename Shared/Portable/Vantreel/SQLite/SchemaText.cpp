/*
 * Builds the schema text in two passes over sqlite_master, tables before indexes, each pass
 * appending its rows to the same string.
 */
#include "Shared/Portable/Vantreel/SQLite/SchemaText.h"

#include "Shared/Portable/Vantreel/SQLite/Statement.h"

namespace SQLite {
namespace {

void AppendCreatingStatements(sqlite3* connection, UText<UTF8> query, CopiedUString<UTF8>& schema) {
  Statement statement = Prepare(connection, query);
  StepCursor cursor(statement);
  for (Statement::Step(cursor); !cursor.IsDone(); Statement::Step(cursor)) {
    // Appended before the next step, which would invalidate the range that ColumnBlob returns.
    schema.AppendText(ColumnBlob(statement, 0));
    schema.AppendText(";");
  }
  // Ends the read here, where a failure can still raise; the destructor would drop it.
  statement.Reset();
}

}  // namespace

CopiedUString<UTF8> GetSchemaText(sqlite3* connection) {
  CopiedUString<UTF8> schema;
  AppendCreatingStatements(
      connection,
      "select sql from sqlite_master where sql is not null and type = 'table' order by name",
      schema);
  AppendCreatingStatements(
      connection,
      "select sql from sqlite_master where sql is not null and type = 'index' order by name",
      schema);
  return schema;
}

}  // namespace SQLite
