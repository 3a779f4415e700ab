// What the renderer needs of an adapter, checked before a device is made, with the messages that
// name what is missing.
#pragma once
#include <cstdint>

#include "util/error.hpp"

namespace ostrafel::gfx {

struct AdapterFeatures {
  bool texture_compression_bc = false;
  // Dynamic, non-uniform indexing of sampled-texture arrays. Optional: without it the shader
  // selects the slot with constant indices.
  bool sampled_texture_array_non_uniform_indexing = false;
};

struct AdapterLimits {
  std::uint32_t max_texture_dimension_2d = 0;
  std::uint32_t max_texture_array_layers = 0;
  std::uint32_t max_bind_groups = 0;
  std::uint64_t max_uniform_buffer_binding_size = 0;
  std::uint32_t max_vertex_buffers = 0;
  std::uint32_t max_vertex_attributes = 0;
  std::uint32_t max_vertex_buffer_array_stride = 0;
  // Texture and sampler array elements one shader stage (and one bind group) may hold.
  std::uint32_t max_binding_array_elements_per_shader_stage = 0;
  std::uint32_t max_binding_array_sampler_elements_per_shader_stage = 0;
  std::uint64_t max_buffer_size = 0;
  // The largest single allocation the device promises to try; larger ones may fail or worse.
  std::uint64_t max_memory_allocation_size = 0;
};

// The renderer's needs: 32 textures and 32 samplers in one bind group, 1024 array layers, two
// bind groups, the 28-byte vertex with five attributes, an 8-byte uniform block.
AdapterLimits required_limits();

// "Unsupported features were requested: " and the missing required features joined by " | ".
Result<void> check_features(const AdapterFeatures& adapter);
// "Requested limit '{}' value {} is better than allowed {}" for the last limit that falls short.
Result<void> check_limits(const AdapterLimits& adapter);

}  // namespace ostrafel::gfx
