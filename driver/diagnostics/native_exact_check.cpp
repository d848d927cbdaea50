// The device side of "--debug-native-exact-rank-tile" (one_shot_modes.h): one
// rank step through both exact kernels and the backend's debug GEMM, then the
// 4096-deep sequence of owner launches and the full-tile launch; the report
// and its CPU reference are native_exact_report.h's.

#include "app/cuda_check.h"
#include "app/cuda_owners.h"
#include "backends/blackwell_native_exact_kernel.h"
#include "driver/diagnostics/debug_tile.h"
#include "driver/device_copies.h"
#include "driver/diagnostics/native_exact_report.h"
#include "driver/not_available.h"
#include "driver/diagnostics/one_shot_modes.h"
#include "proof/transcript.h"

#include <utility>

namespace korvane {
namespace {

// Runs the native-exact check on the device in two phases that share one buffer of starting
// transcript words. The first phase runs one rank step of depth tile_k through the exact kernel,
// the owner kernel and the backend's debug GEMM. The second steps the owner kernel across 4096 k
// positions, then makes one full-tile launch over the same depth. Every launch goes to the default
// stream at tile origin (0, 0), and each phase synchronizes once before copying its outputs into a
// NativeExactOutputs that native_exact_report compares with the CPU reference.
constexpr const char kMalloc[] = "cudaMalloc";

// Sizes a buffer in 32-bit words: words * 4 bytes with an element count of words, e.g. 256
// candidates x 16 words is 4096 words, 16384 bytes.
DeviceBuffer words_buffer(uint64_t words) { return DeviceBuffer(words * sizeof(uint32_t), words, kMalloc); }

// The launchers and the GEMM operation return a plain int; it is cast to cudaError_t so a failing
// launch surfaces through check_cuda under the launch's own label.
void launched(int result, const char* label) { check_cuda(static_cast<cudaError_t>(result), label); }

// The buffers of one exact kernel's outputs: a hash word and 16 transcript words per candidate.
struct ExactOutputs {
  DeviceBuffer hashes;
  DeviceBuffer transcript;
  // uint64_t{kTranscriptWords} widens the product before the multiply, so the transcript size is
  // computed in 64 bits.
  ExactOutputs(int32_t candidates)
      : hashes(words_buffer(candidates)), transcript(words_buffer(uint64_t{kTranscriptWords} * candidates)) {}
};

// Uploads the starting words into words but never writes them afterwards, because both exact
// kernels only read their input; full_sequence depends on this to start the full tile from the
// same words.
void one_rank_step(const NativeExactGeometry& g, const MiningBackend& backend, const NativeExactLaunchers& launch,
                   const DeviceBuffer& words, NativeExactOutputs& out) {
  const auto gemm = require_operation(backend, backend.debug_gemm_tile, "debug_gemm_tile");
  const uint64_t n = static_cast<uint64_t>(g.candidates);
  const uint64_t cells = static_cast<uint64_t>(g.tile_m) * static_cast<uint64_t>(g.tile_n);
  const std::vector<int8_t> a = debug_operand_a(g.tile_m, g.tile_k);
  const std::vector<int8_t> b = debug_operand_b(g.tile_n, g.tile_k);
  const DeviceBuffer a_dev(a.size(), kMalloc);
  const DeviceBuffer b_dev(b.size(), kMalloc);
  const ExactOutputs exact(g.candidates);
  const ExactOutputs owner(g.candidates);
  const DeviceBuffer c_dev(cells * sizeof(int32_t), cells, kMalloc);
  const DeviceBuffer counts_dev(cells * sizeof(int32_t), cells, kMalloc);
  upload(a_dev, a, "copy native exact debug A");
  upload(b_dev, b, "copy native exact debug B");
  upload(words, native_exact_start_words(g.candidates), "copy native exact debug transcript");
  // Every output is zeroed before the launches, so a candidate a kernel leaves unwritten reads
  // back as zero rather than as leftover device memory.
  clear(exact.hashes, n * 4, "clear native exact debug hashes");
  clear(exact.transcript, n * kTranscriptBytes, "clear native exact debug transcript out");
  clear(owner.hashes, n * 4, "clear native exact owner debug hashes");
  clear(owner.transcript, n * kTranscriptBytes, "clear native exact owner debug transcript out");
  // Cleared so each count reflects only this GEMM's writes; the report expects every cell a
  // candidate touches to have a count of exactly 1.
  clear(c_dev, cells * 4, "clear backend rank tile C");
  clear(counts_dev, cells * 4, "clear backend rank tile counts");

  const auto* a_ptr = a_dev.as<const int8_t>();
  const auto* b_ptr = b_dev.as<const int8_t>();
  // The trailing 0, 0, 0 are tile_row, tile_col and k_offset: the tile at the origin, read from k
  // position 0, folding with index kNativeExactStepIndex (3).
  launched(launch.debug_rank_tile(a_ptr, b_ptr, words.as<const uint32_t>(), exact.hashes.as<uint32_t>(),
                                  exact.transcript.as<uint32_t>(), g.tile_m, g.tile_n, g.tile_k, 0, 0, 0,
                                  kNativeExactStepIndex, nullptr),
           "native_exact_debug_rank_tile");
  launched(launch.owner_debug_rank_tile(a_ptr, b_ptr, words.as<const uint32_t>(), owner.hashes.as<uint32_t>(),
                                        owner.transcript.as<uint32_t>(), g.tile_m, g.tile_n, g.tile_k, 0, 0, 0,
                                        kNativeExactStepIndex, nullptr),
           "native_exact_owner_debug_rank_tile");
  launched(gemm(a_ptr, b_ptr, c_dev.as<int32_t>(), counts_dev.as<int32_t>(), g.tile_m, g.tile_n, g.tile_k, nullptr),
           "backend_debug_rank_tile_gemm");
  // One synchronize after all three asynchronous launches, so an error from any of the kernels is
  // reported here under this label before the copies start.
  check_cuda(cudaDeviceSynchronize(), "native exact debug synchronize");
  out.hashes = download<uint32_t>(exact.hashes, n, "copy native exact hashes");
  out.transcript = download<uint32_t>(exact.transcript, n * kTranscriptWords, "copy native exact transcript");
  out.owner_hashes = download<uint32_t>(owner.hashes, n, "copy native exact owner hashes");
  out.owner_transcript =
      download<uint32_t>(owner.transcript, n * kTranscriptWords, "copy native exact owner transcript");
  out.backend_c = download<int32_t>(c_dev, cells, "copy backend rank tile C");
  out.backend_counts = download<int32_t>(counts_dev, cells, "copy backend rank tile counts");
}

// The owner kernel walked over k = 4096 step by step, its words ping-ponging
// between two buffers, and the full-tile kernel once over the same depth. The
// full tile starts from the one-step launches' input words, which no launch
// writes: the first sequence buffer is overwritten from step 1 on.
void full_sequence(const NativeExactGeometry& g, const NativeExactLaunchers& launch, const DeviceBuffer& start_words,
                   NativeExactOutputs& out) {
  const uint64_t n = static_cast<uint64_t>(g.candidates);
  // Both operands are 4096 bytes deep for every launch in this phase; each sequence step selects
  // its tile_k slice through k_offset, so one upload serves all steps.
  const std::vector<int8_t> a = debug_operand_a(g.tile_m, kNativeExactFullDepth);
  const std::vector<int8_t> b = debug_operand_b(g.tile_n, kNativeExactFullDepth);
  const DeviceBuffer a_dev(a.size(), kMalloc);
  const DeviceBuffer b_dev(b.size(), kMalloc);
  upload(a_dev, a, "copy native exact full A");
  upload(b_dev, b, "copy native exact full B");
  // words_in is a private copy of the starting words, not start_words itself, because the loop
  // writes into whichever buffer is the current output.
  DeviceBuffer words_in = words_buffer(n * kTranscriptWords);
  upload(words_in, native_exact_start_words(g.candidates), "copy native exact sequence transcript");
  DeviceBuffer words_out = words_buffer(n * kTranscriptWords);
  // Each step's hashes overwrite the previous step's; only the sequence's final transcript is
  // copied back.
  const DeviceBuffer step_hashes = words_buffer(n);
  const ExactOutputs full(g.candidates);
  clear(full.hashes, n * 4, "clear native exact full-tile hashes");
  clear(full.transcript, n * kTranscriptBytes, "clear native exact full-tile transcript");

  const auto* a_ptr = a_dev.as<const int8_t>();
  const auto* b_ptr = b_dev.as<const int8_t>();
  // Step s reads words_in, writes words_out, and passes k_offset s * tile_k and index s; with
  // tile_k 128 there are 32 steps, step 5 starting at k position 640.
  for (int32_t s = 0; s < g.full_steps; ++s) {
    launched(launch.owner_debug_rank_tile(a_ptr, b_ptr, words_in.as<const uint32_t>(), step_hashes.as<uint32_t>(),
                                          words_out.as<uint32_t>(), g.tile_m, g.tile_n, kNativeExactFullDepth, 0, 0,
                                          s * g.tile_k, s, nullptr),
             "native_exact_owner_debug_rank_tile_sequence");
    // The swap turns this step's output into the next step's input, so after the loop words_in
    // holds the last step's transcript; with zero steps it still holds the starting words.
    std::swap(words_in, words_out);
  }
  // One launch over the whole 4096 depth, with no k_offset or index; the report holds its
  // transcript to the same CPU sequence as the stepped launches and its hashes to the XOR of every
  // step's value.
  launched(launch.owner_debug_full_tile(a_ptr, b_ptr, start_words.as<const uint32_t>(), full.hashes.as<uint32_t>(),
                                        full.transcript.as<uint32_t>(), g.tile_m, g.tile_n, kNativeExactFullDepth, 0,
                                        0, nullptr),
           "native_exact_owner_debug_full_tile");
  check_cuda(cudaDeviceSynchronize(), "native exact full sequence synchronize");
  out.sequence_transcript =
      download<uint32_t>(words_in, n * kTranscriptWords, "copy native exact full owner transcript");
  out.full_tile_transcript =
      download<uint32_t>(full.transcript, n * kTranscriptWords, "copy native exact full-tile transcript");
  out.full_tile_hashes = download<uint32_t>(full.hashes, n, "copy native exact full-tile hashes");
}

}  // namespace

// Fills the three slots in the declaration order of NativeExactLaunchers' fields.
NativeExactLaunchers built_native_exact_launchers() {
  return {native_exact_debug_rank_tile, native_exact_owner_debug_rank_tile, native_exact_owner_debug_full_tile};
}

void run_native_exact_check(const MiningBackend& backend, const NativeExactLaunchers& launchers, std::ostream& out) {
  // The geometry is checked before the launchers, so a bad tile is refused even in a build whose
  // launchers are null.
  const NativeExactGeometry g = native_exact_geometry(backend);
  if (launchers.debug_rank_tile == nullptr || launchers.owner_debug_rank_tile == nullptr ||
      launchers.owner_debug_full_tile == nullptr) {
    throw_not_available("the launch of the native-exact debug kernels (--debug-native-exact-rank-tile)");
  }
  NativeExactOutputs results;
  // Allocated here because both phases use it: one_rank_step uploads the starting words and
  // full_sequence reads them back, so the two calls must stay in this order.
  const DeviceBuffer start_words = words_buffer(static_cast<uint64_t>(g.candidates) * kTranscriptWords);
  one_rank_step(g, backend, launchers, start_words, results);
  full_sequence(g, launchers, start_words, results);
  out << native_exact_report(g, results);
}

}  // namespace korvane
