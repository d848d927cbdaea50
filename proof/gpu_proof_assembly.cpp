/*
 * Assembles one proof on the device from its template. It checks the template against the buffer
 * capacities, queues the template bytes and both job lists onto the stream, and launches the fill
 * that writes chunk data and node hashes into the zeroed fields. It then copies the finished bytes
 * back and waits. Every step is queued on one stream, so the steps run in the order they are
 * queued.
 */
#include "proof/gpu_proof_assembly.h"

#include <chrono>
#include <stdexcept>

#include "app/cuda_check.h"
#include "proof/gpu_plain_proof.h"

namespace korvane {
namespace {

// All three capacities are checked before any copy, so a buffer that is too small throws before
// anything is written to the device.
void check_capacities(const GpuProofBuffers& buffers, const GpuProofTemplate& proof) {
  if (proof.bytes.size() > buffers.proof_capacity) throw std::runtime_error(kGpuProofBufferTooSmall);
  if (proof.chunk_jobs.size() > buffers.chunk_job_capacity) throw std::runtime_error(kGpuProofChunkBufferTooSmall);
  if (proof.node_jobs.size() > buffers.node_job_capacity) throw std::runtime_error(kGpuProofNodeBufferTooSmall);
}

template <typename T>
void copy_to_device(T* device, const std::vector<T>& host, cudaStream_t stream, const char* label) {
  // An empty job list skips the copy, because data() of an empty vector may be null; the fill then
  // gets a count of 0 for that list.
  if (host.empty()) return;
  check_cuda(cudaMemcpyAsync(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice, stream), label);
}

}  // namespace

std::vector<uint8_t> build_gpu_plain_proof(const GpuProofBuffers& buffers, const GpuProofTemplate& proof,
                                           cudaStream_t stream, double& copy_seconds) {
  check_capacities(buffers, proof);
  // The whole template goes over first, zeros included, so the fill only has to overwrite the
  // placeholder fields.
  check_cuda(cudaMemcpyAsync(buffers.proof, proof.bytes.data(), proof.bytes.size(), cudaMemcpyHostToDevice, stream),
             "copy GPU proof template");
  copy_to_device(buffers.chunk_jobs, proof.chunk_jobs, stream, "copy GPU proof chunk jobs");
  copy_to_device(buffers.node_jobs, proof.node_jobs, stream, "copy GPU proof node jobs");
  // The counts fit: they are at most the job capacities checked above.
  launch_fill_proof(buffers.a, buffers.b, buffers.a_length, buffers.b_length, buffers.a_nodes, buffers.b_nodes,
                    buffers.chunk_jobs, static_cast<uint32_t>(proof.chunk_jobs.size()), buffers.node_jobs,
                    static_cast<uint32_t>(proof.node_jobs.size()), buffers.proof, stream);

  std::vector<uint8_t> bytes(proof.bytes.size());
  // The timer starts after the fill is queued. The synchronize waits for everything on the stream,
  // so copy_seconds also covers work still pending there, not only the copy-back.
  const auto start = std::chrono::steady_clock::now();
  check_cuda(cudaMemcpyAsync(bytes.data(), buffers.proof, bytes.size(), cudaMemcpyDeviceToHost, stream),
             "copy compact GPU proof");
  check_cuda(cudaStreamSynchronize(stream), "GPU proof synchronize");
  copy_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return bytes;
}

}  // namespace korvane
