#pragma once

// A verifier's view of a matrix opening, for the tests: the root rebuilt from
// the opened chunks and the siblings alone, with the BLAKE3 core.

#include <cstdint>

#include "proof/merkle_commit.h"

namespace korvane::test {

// Keyed chunk chaining value of one 1024-byte chunk at its index.
Hash32 chunk_value(const MerkleChunk& chunk, uint64_t index, const Hash32& key);

// Consumes the siblings in proof order; a path too short or too long fails the
// calling test (and gives a zero root when it runs out).
Hash32 root_from_opening(const MatrixOpening& opening, const Hash32& key);

}  // namespace korvane::test
