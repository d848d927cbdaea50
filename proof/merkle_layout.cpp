#include "proof/merkle_layout.h"

namespace korvane {

MerkleLayout::MerkleLayout(uint64_t length) {
  uint64_t size = length / 1024 + (length % 1024 != 0 ? 1 : 0);
  if (size == 0) size = 1;
  for (;;) {
    level_offsets.push_back(total_nodes);
    level_sizes.push_back(size);
    total_nodes += size;
    if (size == 1) break;
    size = (size + 1) / 2;
  }
}

}  // namespace korvane
