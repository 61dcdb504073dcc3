// The engine inside a shared library (a plug-in, a module of another
// language): the static libraries link into it as they link into a program.
//
//   vorlek_example_count_rows(<database folder>, <table>) -> the rows, or -1
#include <cstdint>
#include <exception>
#include <string>

#include "engine/components/query_component.h"

extern "C" int64_t vorlek_example_count_rows(const char* folder, const char* table) {
  try {
    vorlek::TVORLEKQuery query;
    query.SetDatabaseName(folder);
    query.SetSQL("SELECT COUNT(*) AS n FROM " + std::string(table));
    query.Open();
    return query.FieldByName("n").AsLargeInt();
  } catch (const std::exception&) {
    return -1;
  }
}
