#pragma once
// The stream form of an expression tree, as filters and computed-field
// expressions travel between client and server: the nodes' images
// (TExpToken::WriteToStream) one after another in preorder, each node first,
// then its left sub-tree, its right sub-tree and its argument sub-trees in
// order. A node records the stream positions of its left child, its right
// child and its first argument (0 = none; the root sits at position 0, so no
// child can).
//
// A server reads trees that clients wrote, so the reader trusts nothing: each
// item's length against its field and the bytes left, every child offset
// against the position where that child really starts, the nesting depth,
// and the shape each class and code needs (children, argument counts, a
// value of the size its type needs on a constant). Unknown classes and codes
// are refused. A malformed stream raises VORLEK_UNCOMPRESS and frees what was
// read.
#include <cstdint>
#include <span>
#include <vector>

#include "engine/expr/exp_token.h"

namespace vorlek {

// Trees deeper than this are refused by the reader (long AND, OR and +
// chains are deep, so the bound is far above what the parser makes of a
// text of reasonable size).
inline constexpr size_t kMaxStreamTreeDepth = 1u << 20;

// Which class numbers a stream holds: the memory numbering, or the older
// one of peers before version 40500 (EncodeExpressionClasses).
enum class TStreamClassNumbering : uint8_t { Current, Older };

// Writes the tree into buffer (replacing what it held) and returns the byte
// count; an absent tree gives 0 and an empty buffer. Every argument slot must
// be filled: the stream has no form for an empty slot, and a tree with one
// raises VORLEK_COMPRESS.
uint32_t WriteExpressionToStream(TExpToken* tree, std::vector<uint8_t>& buffer);

// Rebuilds a tree from the start of buffer; an empty buffer gives no tree.
// With the older numbering the classes are checked as that numbering and
// left as they are: the caller renumbers them (DecodeExpressionClasses).
// Parent links are filled. A tree deeper than max_depth is refused.
TExpToken* ReadExpressionFromStream(std::span<const uint8_t> buffer,
                                    TStreamClassNumbering numbering = TStreamClassNumbering::Current,
                                    size_t max_depth = kMaxStreamTreeDepth);

// The memory class of a node read in the given numbering; 0 when the number
// stands for none.
uint8_t MemoryClassOf(const TExpToken& node, TStreamClassNumbering numbering);
// True when the node has the children and arguments its class and code need
// and, for a constant, a value its type can be read from.
bool IsWellFormedToken(const TExpToken& node, TStreamClassNumbering numbering = TStreamClassNumbering::Current);

}  // namespace vorlek
