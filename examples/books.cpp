// A small program on the engine: it makes a table in a database folder,
// inserts rows through SQL with named parameters, queries them with a
// parameter and walks the result.
//
//   vorlek_example <folder>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engine/components/query_script.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/engine_error.h"

using namespace vorlek;

namespace {

struct TBook {
  int32_t id;
  const char* title;
  std::string notes;  // blanks only are stored as NULL
};

void CreateAndFill(TDataDirectory& database) {
  TQueryScript script(database);
  script.SetSQL(
      "DROP TABLE IF EXISTS books;\n"
      "CREATE TABLE books (id INTEGER, title VARCHAR(40), notes MEMO, PRIMARY KEY (id))");
  script.ExecuteStatements();

  script.SetSQL("INSERT INTO books (id, title, notes) VALUES (:id, :title, :notes)");
  const TBook books[] = {{1, "First book", ""}, {2, "Second book", "   "}, {3, "Third book", std::string(600, '*')}};
  for (const TBook& book : books) {
    script.Params().ParamByName("id").SetAsInteger(book.id);
    script.Params().ParamByName("title").SetAsString(book.title);
    script.Params().ParamByName("notes").SetAsString(book.notes);
    script.ExecuteStatements();
  }
}

// Prints each row of the books from the given id on: id, title and the size
// of the notes when there are any.
void PrintBooksFrom(TDataDirectory& database, int32_t first) {
  TQueryScript script(database);
  script.SetSQL("SELECT id, title, notes FROM books WHERE id >= :first ORDER BY id");
  script.Params().ParamByName("first").SetAsInteger(first);
  TDataCursor* cursor = script.ExecuteStatements();
  if (cursor == nullptr) return;

  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == kReadOK) {
    bool is_null = false;
    int32_t id = 0;
    cursor->GetTableField(1, record.data(), is_null, &id);
    std::vector<char> title(cursor->GetTableFieldDesc(2).physical_size + 1u, 0);
    cursor->GetTableField(2, record.data(), is_null, title.data());
    std::printf("%d %s", id, is_null ? "" : title.data());
    const uint32_t notes = cursor->OpenBlob(3, record.data(), kBlobOpenRead, true);
    cursor->FreeBlob(3, record.data(), true);
    if (notes > 0) std::printf(" (notes: %u bytes)", notes);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <database folder>\n", argv[0]);
    return 2;
  }
  TDataEngine& engine = Engine();
  try {
    engine.Start(kDefaultLockFileName);
    TDataSession& session = engine.CreateSession();
    const std::string folder = std::string(argv[1]) + "/";
    // Query answers are tables too: they go beside the data.
    session.SetPrivateDirectory(folder);
    TDataDirectory& database = session.OpenDatabase("books", folder, false, false);
    CreateAndFill(database);
    PrintBooksFrom(database, 2);
    session.CloseDatabase(&database, false);
    engine.FreeSession(&session);
    engine.Stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
