#pragma once
// Cluster addresses: the address in block `rank` of the running block's
// cluster that corresponds to `local`, an address in the running block's
// dynamic shared memory (the only shared memory with a cluster address here).
// Fails the launch, naming `what`, when `local` is elsewhere or that block
// has ended.

namespace korvane::sim {

class BlockRunner;

void* cluster_address(BlockRunner& runner, const void* local, unsigned rank, const char* what);

}  // namespace korvane::sim
