#include "csrc/tensor_hash/merkle_tma_descriptor.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "app/cuda_driver_api.h"

namespace korvane {

CUtensorMap encode_chunk_tensor_map(const uint8_t* data, uint32_t whole_chunks, uint32_t box_rows) {
  const CudaDriverApi& driver = cuda_driver_api();
  // Encoded in a local of its own: the driver needs the map 64-byte aligned,
  // and a caller's temporary for the returned value need not be (GCC 12 puts
  // it 32 bytes off in the tensor hash's run_hash).
  alignas(64) CUtensorMap map{};
  const cuuint64_t dims[2] = {256, whole_chunks};  // words per chunk, chunks
  const cuuint64_t strides[1] = {1024};            // bytes between chunks
  const cuuint32_t box[2] = {32, box_rows};        // 128 bytes of box_rows chunks
  const cuuint32_t element_strides[2] = {1, 1};
  const CUresult rc =
      driver.cuTensorMapEncodeTiled(&map, CU_TENSOR_MAP_DATA_TYPE_UINT32, 2, const_cast<uint8_t*>(data), dims, strides,
                                    box, element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B,
                                    CU_TENSOR_MAP_L2_PROMOTION_L2_128B, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
  if (rc != CUDA_SUCCESS) {
    const char* name = nullptr;
    if (driver.cuGetErrorName(rc, &name) != CUDA_SUCCESS || name == nullptr) name = "unknown CUresult";
    throw std::runtime_error("tensor hash TMA descriptor: cuTensorMapEncodeTiled failed: " + std::string(name) + " (" +
                             std::to_string(static_cast<int>(rc)) + ")");
  }
  CUtensorMap encoded;
  std::memcpy(&encoded, &map, sizeof map);
  return encoded;
}

}  // namespace korvane
