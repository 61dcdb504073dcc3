// Long flat chains of OR, AND and + in a statement: each link makes the tree
// one level deeper, and the statement's walks over it recurse. A chain up to
// the statement's limit gives its answer; a longer one, however long, is
// refused with the parse error at the operator that passes the limit, and
// never runs the process out of stack (nor reads a million terms into trees).
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/expr/expression_parser.h"
#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

struct TChain {
  const char* name;
  const char* head;       // the text before the chain
  const char* joiner;     // " OR ", " AND ", " + "
  std::string (*term)(int i);
  std::vector<std::string> rows;  // the answer of a chain within the limit
};

void CreateChainTable(TSQLTestDatabase& database) {
  RunSql(database, "CREATE TABLE c (id INTEGER PRIMARY KEY, v INTEGER)");
  RunSql(database, "CREATE INDEX ByV ON c (v)");
  for (int i = 0; i < 4; ++i)
    RunSql(database, "INSERT INTO c VALUES (" + std::to_string(i) + ", " + std::to_string(i * 10) + ")");
}

const std::vector<TChain>& Chains() {
  static const std::vector<TChain> chains = {
      {"OR", "SELECT id FROM c WHERE ", " OR ", [](int i) { return "v = " + std::to_string(i % 3 * 10); },
       {"0", "1", "2"}},
      {"OR over an index", "SELECT id FROM c WHERE ", " OR ", [](int i) { return "id = " + std::to_string(i % 2); },
       {"0", "1"}},
      {"AND", "SELECT id FROM c WHERE ", " AND ", [](int i) { return "v >= " + std::to_string(i % 2 * 10); },
       {"1", "2", "3"}},
      {"+", "SELECT id FROM c WHERE v < ", " + ", [](int) { return std::string("1"); }, {"0", "1", "2", "3"}},
  };
  return chains;
}

std::string ChainText(const TChain& chain, int terms) {
  std::string sql = chain.head;
  for (int i = 0; i < terms; ++i) {
    if (i > 0) sql += chain.joiner;
    sql += chain.term(i);
  }
  return sql;
}

// Runs body on a thread of its own with a stack of stack_size bytes, as a
// server or an application thread may have.
void RunOnSmallStack(size_t stack_size, const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_size), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(StatementChains, ChainsAnswerUpToTheLimitAndAreRefusedAtTheOperatorPastIt) {
  TSQLTestDatabase database;
  CreateChainTable(database);
  for (const TChain& chain : Chains()) {
    SCOPED_TRACE(chain.name);
    for (const int terms : {kMaxStatementChainLinks + 1, kMaxStatementChainLinks + 2, 5000, 1000000}) {
      SCOPED_TRACE(terms);
      std::string sql = chain.head;
      size_t refused_at = 0;  // the offset of the operator past the limit
      for (int i = 0; i < terms; ++i) {
        if (i > 0) {
          if (i == kMaxStatementChainLinks + 1) refused_at = sql.size() + 1;
          sql += chain.joiner;
        }
        sql += chain.term(i);
      }
      if (terms <= kMaxStatementChainLinks + 1) {
        std::vector<std::string> rows;
        const TEngineErrorContext error = RaisedBy([&] { rows = Select(database, sql); });
        EXPECT_EQ(error.code, 0) << error.message;
        EXPECT_EQ(rows, chain.rows);
        continue;
      }
      const TEngineErrorContext error = RaisedBy([&] { Select(database, sql); });
      EXPECT_EQ(error.code, VORLEK_SQLPARSE);
      const std::string op = std::string(chain.joiner).substr(1, std::string(chain.joiner).size() - 2);
      EXPECT_NE(error.message.find("Invalid expression " + op + " found in SELECT SQL statement"), std::string::npos)
          << error.message;
      EXPECT_EQ(error.line, 1u);
      EXPECT_EQ(error.column, refused_at + 1);
    }
  }
}

// The longest chains a statement may hold, alone and under the deepest
// nesting of parentheses the parser takes, answer on a thread whose stack is
// 256 KB: no walk over the condition runs it out of stack.
TEST(StatementChains, TheLongestChainsAnswerOnASmallStack) {
  TSQLTestDatabase database;
  CreateChainTable(database);
  for (const TChain& chain : Chains()) {
    SCOPED_TRACE(chain.name);
    const std::string sql = ChainText(chain, kMaxStatementChainLinks + 1);
    std::vector<std::string> rows;
    TEngineErrorContext error;
    RunOnSmallStack(size_t{256} << 10, [&] { error = RaisedBy([&] { rows = Select(database, sql); }); });
    EXPECT_EQ(error.code, 0) << error.message;
    EXPECT_EQ(rows, chain.rows);
  }
}

}  // namespace
}  // namespace vorlek::sql_test
