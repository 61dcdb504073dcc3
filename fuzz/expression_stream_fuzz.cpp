// Reads an expression tree from a stream as a server reads a client's filter.
// An engine error (VORLEK_UNCOMPRESS) is the expected outcome for most
// inputs; any other exception, a crash, a leak or a sanitizer report is a
// fault. A tree that reads must be well formed everywhere, survive every walk,
// and write back to a stream that reads to an equal tree.
//
// Input: one byte whose bit 0 chooses the older class numbering, then the
// stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/expr/exp_stream.h"
#include "engine/expr/exp_tree.h"
#include "engine/lib/engine_error.h"
#include "testing/engine_errors.h"

namespace vorlek {
namespace {

using testing::RunsThrough;

void Exercise(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const TStreamClassNumbering numbering =
      (data[0] & 1) != 0 ? TStreamClassNumbering::Older : TStreamClassNumbering::Current;
  const std::span<const uint8_t> stream(data + 1, size - 1);
  TExpTreePtr tree;
  if (!RunsThrough([&] { tree.reset(ReadExpressionFromStream(stream, numbering)); })) return;
  if (tree == nullptr) return;
  if (numbering == TStreamClassNumbering::Older) DecodeExpressionClasses(tree.get());

  TExpTreePtr copy(CopyExpression(tree.get()));
  if (!SameExpression(tree.get(), copy.get())) __builtin_trap();
  (void)ExpressionToSQLText(copy.get());
  (void)FindColumnToken(copy.get());
  (void)LastPositionedToken(copy.get());

  std::vector<uint8_t> written;
  EncodeExpressionClasses(copy.get());
  WriteExpressionToStream(copy.get(), written);
  TExpTreePtr again(ReadExpressionFromStream(written, TStreamClassNumbering::Older));
  DecodeExpressionClasses(again.get());
  if (!SameExpression(tree.get(), again.get())) __builtin_trap();
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorlek::Exercise(data, size);
  return 0;
}
