// A small program on the dataset components: it makes a table in a database
// folder, inserts rows through SQL with named parameters, queries them with
// a parameter, walks the result and reads a memo column through a BLOB
// stream.
//
//   vorlek_example <folder>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/query_component.h"
#include "engine/components/session_component.h"

using namespace vorlek;

namespace {

struct TBook {
  int32_t id;
  const char* title;
  std::string notes;  // blanks only are stored as NULL
};

void CreateAndFill(TVORLEKDatabase& database) {
  TVORLEKQuery query;
  query.SetDatabaseName(database.DatabaseName());
  // One text, two statements: they run in order.
  query.SetSQL(
      "DROP TABLE IF EXISTS books;\n"
      "CREATE TABLE books (id INTEGER, title VARCHAR(40), notes MEMO, PRIMARY KEY (id))");
  query.ExecSQL();

  query.SetSQL("INSERT INTO books (id, title, notes) VALUES (:id, :title, :notes)");
  const TBook books[] = {{1, "First book", ""}, {2, "Second book", "   "}, {3, "Third book", std::string(600, '*')}};
  for (const TBook& book : books) {
    query.ParamByName("id").SetAsInteger(book.id);
    query.ParamByName("title").SetAsString(book.title);
    query.ParamByName("notes").SetAsString(book.notes);
    query.ExecSQL();
  }
}

// Prints each row of the books from the given id on: id, title and the size
// of the notes when there are any.
void PrintBooksFrom(TVORLEKDatabase& database, int32_t first) {
  TVORLEKQuery query;
  query.SetDatabaseName(database.DatabaseName());
  query.SetSQL("SELECT id, title, notes FROM books WHERE id >= :first ORDER BY id");
  query.ParamByName("first").SetAsInteger(first);
  query.Open();
  for (; !query.Eof(); query.Next()) {
    TField& title = query.FieldByName("title");
    std::printf("%d %s", query.FieldByName("id").AsInteger(), title.IsNull() ? "" : title.AsString().c_str());
    std::unique_ptr<TStream> notes = query.CreateBlobStream(query.FieldByName("notes"), TBlobStreamMode::Read);
    const std::vector<uint8_t> bytes = notes->ReadAll();
    if (!bytes.empty()) std::printf(" (notes: %zu bytes)", bytes.size());
    std::printf("\n");
  }
  query.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <database folder>\n", argv[0]);
    return 2;
  }
  try {
    // Query answers are tables too: they go beside the data.
    VorlekEngine().DefaultSession()->SetPrivateDir(argv[1]);
    {
      // A database component names the folder for the queries of the
      // default session.
      TVORLEKDatabase database;
      database.SetDatabaseName("Books");
      database.SetDirectory(argv[1]);
      database.Open();
      CreateAndFill(database);
      PrintBooksFrom(database, 2);
    }
    // The engine stops before the program's static objects go.
    ShutdownComponents();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
