/*
 * Tests the device Merkle tree build and the GPU plain-proof builder against their CPU
 * counterparts, once per block order. DeviceMatrix uploads a matrix padded with canary bytes and
 * builds its tree on the device. ProofBuffers holds proof, chunk-job and node-job buffers of fixed
 * capacity and packs them with two matrices into the view the builder takes. The tests compare
 * downloaded nodes and returned proof bytes with the CPU results. They also check that templates
 * exactly at each capacity are filled, and that one past any capacity throws before any device
 * buffer changes.
 */
#include "proof/gpu_plain_proof.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gpu_proof_cases.h"
#include "proof/gpu_proof_assembly.h"
#include "proof/merkle_layout.h"
#include "proof/merkle_tree.h"
#include "support/block_order.h"
#include "support/device.h"
#include "test_bytes.h"

namespace korvane {
namespace {

constexpr uint8_t kCanary = 0xEE;  // fills device memory past each matrix's length

// Rounds up to a multiple of 1024, for example 1025 to 2048 and 1024 to 1024; 0 stays 0.
uint64_t whole_chunks(uint64_t length) { return (length + 1023) / 1024 * 1024; }

// One matrix on the device, followed by canary bytes up to whole chunks, so a
// kernel that reads past the length shows in its output.
struct DeviceMatrix {
  // Members initialize in declaration order, so layout is built before nodes, whose size comes
  // from layout.total_nodes; moving the field declarations would size nodes from an unbuilt
  // layout.
  DeviceMatrix(const std::vector<uint8_t>& bytes, const DeviceBuffer& key)
      : length(bytes.size()), layout(bytes.size()),
        data(test::upload(bytes, whole_chunks(bytes.size()), kCanary)),
        nodes(layout.total_nodes * 32, "test nodes cudaMalloc") {
    // Each node is 32 bytes, written level by level at the layout's offsets on the default stream.
    build_gpu_merkle_tree(data.as<const uint8_t>(), length, key.as<const uint8_t>(), nodes.as<uint8_t>(),
                          layout.level_offsets.data(), static_cast<uint32_t>(layout.level_sizes.size()),
                          layout.level_sizes.data(), cudaStream_t{});
  }
  uint64_t length;
  MerkleLayout layout;
  DeviceBuffer data;
  DeviceBuffer nodes;
};

// The proof buffers with the workspace's capacities.
struct ProofBuffers {
  // These capacities (1 MiB of proof, 1024 chunk jobs, 4096 node jobs) are the limits the capacity
  // tests fill exactly and then exceed by one.
  DeviceBuffer proof{1048576, "test proof cudaMalloc"};
  DeviceBuffer chunk_jobs{1024 * sizeof(GpuProofChunkCopy), 1024, "test chunk jobs cudaMalloc"};
  DeviceBuffer node_jobs{4096 * sizeof(GpuProofNodeCopy), 4096, "test node jobs cudaMalloc"};

  // Packs the data and length of A and of B, both node arrays, and then each output buffer with
  // its size into one GpuProofBuffers.
  GpuProofBuffers view(const DeviceMatrix& a, const DeviceMatrix& b) const {
    return {a.data.as<const int8_t>(), a.length,        b.data.as<const int8_t>(),      b.length,
            a.nodes.as<const uint8_t>(), b.nodes.as<const uint8_t>(), proof.as<uint8_t>(), proof.size(),
            chunk_jobs.as<GpuProofChunkCopy>(), chunk_jobs.size(), node_jobs.as<GpuProofNodeCopy>(),
            node_jobs.size()};
  }
};

// Equal bytes, or where they first differ.
testing::AssertionResult same_bytes(const std::vector<uint8_t>& gpu, const std::vector<uint8_t>& cpu) {
  if (gpu == cpu) return testing::AssertionSuccess();
  // Stops at the first unequal byte; if one vector is a prefix of the other, at ends up as the
  // shorter size.
  size_t at = 0;
  while (at < gpu.size() && at < cpu.size() && gpu[at] == cpu[at]) ++at;
  return testing::AssertionFailure() << "GPU " << gpu.size() << " bytes, CPU " << cpu.size()
                                     << " bytes, first difference at " << at;
}

// Concatenates the CPU tree's 32-byte hashes in order, so they compare byte for byte with the
// downloaded device node array.
std::vector<uint8_t> flatten(const std::vector<Hash32>& nodes) {
  std::vector<uint8_t> bytes;
  for (const Hash32& node : nodes) bytes.insert(bytes.end(), node.begin(), node.end());
  return bytes;
}

class GpuPlainProof : public test::BlockOrderTest {};
KORVANE_BLOCK_ORDERS(GpuPlainProof);

// Every node of the device tree equals the CPU tree's, whatever lies past the length.
TEST_P(GpuPlainProof, TreesEqualCpuTrees) {
  const Hash32 key = test::counting_key(0x61);
  const DeviceBuffer device_key = test::upload({key.begin(), key.end()}, 32, 0);
  // The lengths cover one byte, just below, at and just past one chunk, partial last chunks,
  // several whole chunks and 129 chunks.
  for (uint64_t length : {1ull, 1023ull, 1024ull, 1025ull, 2048ull, 3000ull, 5120ull, 7 * 1024ull + 5, 129 * 1024ull}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> bytes = test::case_matrix(length, 5);
    const DeviceMatrix matrix(bytes, device_key);
    const MerkleTree cpu = build_merkle_tree(bytes, key);
    EXPECT_TRUE(same_bytes(test::download(matrix.nodes.data(), matrix.nodes.size()), flatten(cpu.nodes)));
  }
}

// The GPU path's proof is the CPU encoder's, byte for byte.
TEST_P(GpuPlainProof, BytesEqualCpuEncoder) {
  const Hash32 key = test::counting_key(0x62);
  const DeviceBuffer device_key = test::upload({key.begin(), key.end()}, 32, 0);
  const ProofBuffers buffers;
  for (const test::GpuProofCase& c : test::gpu_proof_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> a = test::case_matrix(c.shape.m * c.shape.k, 3);
    const std::vector<uint8_t> b = test::case_matrix(c.shape.n * c.shape.k, 7);
    const DeviceMatrix device_a(a, device_key);
    const DeviceMatrix device_b(b, device_key);
    const GpuProofTemplate proof = build_gpu_proof_template(c.indices, c.shape, device_a.layout, device_b.layout);
    // Starting at -1 lets the later EXPECT_GE show that the builder wrote a time.
    double seconds = -1;
    const std::vector<uint8_t> gpu = build_gpu_plain_proof(buffers.view(device_a, device_b), proof, cudaStream_t{}, seconds);
    EXPECT_TRUE(same_bytes(gpu, encode_plain_proof(a, b, c.indices, key, c.shape)));
    EXPECT_GE(seconds, 0.0);
  }
}

struct LimitFixture {
  // key and device_key are declared above a and b, so they are already set when a and b use
  // device_key here; A spans 3 chunks and B spans 2.
  LimitFixture() : a(test::case_matrix(3 * 1024, 9), device_key), b(test::case_matrix(2 * 1024, 11), device_key) {}
  Hash32 key = test::counting_key(0x63);
  DeviceBuffer device_key = test::upload({key.begin(), key.end()}, 32, 0);
  DeviceMatrix a;
  DeviceMatrix b;
  ProofBuffers buffers;
};

// 1024 chunk jobs filling exactly 1 MiB, and 4096 node jobs, fit and are copied.
TEST_P(GpuPlainProof, CapacityLimitsFit) {
  LimitFixture f;
  const std::vector<uint8_t> a_bytes = test::case_matrix(3 * 1024, 9);
  const std::vector<uint8_t> a_nodes = test::download(f.a.nodes.data(), f.a.nodes.size());

  GpuProofTemplate chunks;
  chunks.bytes.assign(1048576, 0);
  // Job i copies A's chunk i % 3 to offset i * 1024, so 1024 jobs cover the 1048576 bytes exactly.
  for (uint64_t i = 0; i < 1024; ++i) chunks.chunk_jobs.push_back({kGpuProofMatrixA, 0, i % 3, i * 1024});
  double seconds = 0;
  const std::vector<uint8_t> chunk_proof = build_gpu_plain_proof(f.buffers.view(f.a, f.b), chunks, cudaStream_t{}, seconds);
  ASSERT_EQ(chunk_proof.size(), 1048576u);
  // Samples jobs 0, 341, 682 and 1023, which include the first and the last.
  for (uint64_t i = 0; i < 1024; i += 341) {
    EXPECT_TRUE(std::equal(a_bytes.begin() + (i % 3) * 1024, a_bytes.begin() + (i % 3) * 1024 + 1024,
                           chunk_proof.begin() + i * 1024)) << i;
  }

  GpuProofTemplate nodes;
  nodes.bytes.assign(4096 * 32, 0);
  // Job j copies node j % 6 of A's tree to offset j * 32, which fills all 4096 * 32 bytes.
  for (uint64_t j = 0; j < 4096; ++j) nodes.node_jobs.push_back({kGpuProofMatrixA, 0, j % 6, j * 32});
  const std::vector<uint8_t> node_proof = build_gpu_plain_proof(f.buffers.view(f.a, f.b), nodes, cudaStream_t{}, seconds);
  // Samples jobs 0, 1001, 2002, 3003 and 4004.
  for (uint64_t j = 0; j < 4096; j += 1001) {
    EXPECT_TRUE(std::equal(a_nodes.begin() + (j % 6) * 32, a_nodes.begin() + (j % 6) * 32 + 32,
                           node_proof.begin() + j * 32)) << j;
  }
}

// One past any limit fails with that limit's text before anything is copied.
TEST_P(GpuPlainProof, OnePastACapacityFailsBeforeAnyCopy) {
  LimitFixture f;
  GpuProofTemplate too_long;
  // 1048577 is one byte past the proof capacity; the two cases below are 1025 chunk jobs and 4097
  // node jobs, each one past its limit.
  too_long.bytes.assign(1048577, 1);
  GpuProofTemplate too_many_chunks;
  too_many_chunks.bytes.assign(64, 1);
  too_many_chunks.chunk_jobs.assign(1025, GpuProofChunkCopy{0, 0, 0, 0});
  GpuProofTemplate too_many_nodes;
  too_many_nodes.bytes.assign(64, 1);
  too_many_nodes.node_jobs.assign(4097, GpuProofNodeCopy{0, 0, 0, 0});
  const std::pair<const GpuProofTemplate*, std::string> cases[] = {
      {&too_long, "GPU proof buffer is too small"},
      {&too_many_chunks, "GPU proof chunk-copy buffer is too small"},
      {&too_many_nodes, "GPU proof node-copy buffer is too small"},
  };
  for (const auto& [proof, text] : cases) {
    SCOPED_TRACE(text);
    for (const DeviceBuffer* buffer : {&f.buffers.proof, &f.buffers.chunk_jobs, &f.buffers.node_jobs}) {
      // Marks the first 64 bytes of every buffer with 0x5A, so a write made before the throw would
      // show.
      check_cuda(cudaMemset(buffer->data(), 0x5A, 64), "test memset");
    }
    double seconds = -1;
    try {
      build_gpu_plain_proof(f.buffers.view(f.a, f.b), *proof, cudaStream_t{}, seconds);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
    // Waits for any queued device work before reading the buffers back.
    check_cuda(cudaDeviceSynchronize(), "test synchronize");
    for (const DeviceBuffer* buffer : {&f.buffers.proof, &f.buffers.chunk_jobs, &f.buffers.node_jobs}) {
      EXPECT_EQ(test::download(buffer->data(), 64), std::vector<uint8_t>(64, 0x5A));
    }
    // An unchanged -1 shows the builder failed before it reported any time.
    EXPECT_EQ(seconds, -1);
  }
}

}  // namespace
}  // namespace korvane
