/*
 * Builds the renderer's minimum adapter limits and tests an adapter's features and limits against
 * them, turning a shortfall into a failed Result whose message names it. check_limits compares
 * each field of required_limits() with the adapter's value and keeps only the message of the last
 * field that falls short, so a caller sees one limit even when several fail; check_features
 * reports the BC compression feature the same way.
 */
#include "gfx/adapter_check.hpp"

#include <fmt/format.h>

#include <string>

namespace ostrafel::gfx {

// Starts from a default AdapterLimits, so max_memory_allocation_size, which is not set here, stays
// 0.
AdapterLimits required_limits() {
  AdapterLimits l;
  l.max_texture_dimension_2d = 1;
  l.max_texture_array_layers = 1024;
  l.max_bind_groups = 2;
  l.max_uniform_buffer_binding_size = 8;
  l.max_vertex_buffers = 1;
  l.max_vertex_attributes = 5;
  l.max_vertex_buffer_array_stride = 28;
  l.max_binding_array_elements_per_shader_stage = 32;
  l.max_binding_array_sampler_elements_per_shader_stage = 32;
  l.max_buffer_size = 1;
  return l;
}

Result<void> check_features(const AdapterFeatures& adapter) {
  std::string missing;
  if (!adapter.texture_compression_bc) missing += "TEXTURE_COMPRESSION_BC";
  if (missing.empty()) return {};
  return fail("Unsupported features were requested: " + missing);
}

Result<void> check_limits(const AdapterLimits& adapter) {
  const AdapterLimits want = required_limits();
  std::string last;
  // A limit falls short only when the requested value exceeds the adapter's, so an equal value
  // passes: 1024 wanted layers against 1024 allowed is fine. Each shortfall overwrites `last`.
  auto check = [&](const char* name, std::uint64_t requested, std::uint64_t allowed) {
    if (requested > allowed)
      last = fmt::format("Requested limit '{}' value {} is better than allowed {}", name, requested,
                         allowed);
  };
  // The order of the GPU layer's limit list; the last failure is the one reported.
  check("max_texture_dimension_2d", want.max_texture_dimension_2d,
        adapter.max_texture_dimension_2d);
  check("max_texture_array_layers", want.max_texture_array_layers,
        adapter.max_texture_array_layers);
  check("max_bind_groups", want.max_bind_groups, adapter.max_bind_groups);
  check("max_uniform_buffer_binding_size", want.max_uniform_buffer_binding_size,
        adapter.max_uniform_buffer_binding_size);
  check("max_vertex_buffers", want.max_vertex_buffers, adapter.max_vertex_buffers);
  check("max_vertex_attributes", want.max_vertex_attributes, adapter.max_vertex_attributes);
  check("max_vertex_buffer_array_stride", want.max_vertex_buffer_array_stride,
        adapter.max_vertex_buffer_array_stride);
  check("max_buffer_size", want.max_buffer_size, adapter.max_buffer_size);
  check("max_binding_array_elements_per_shader_stage",
        want.max_binding_array_elements_per_shader_stage,
        adapter.max_binding_array_elements_per_shader_stage);
  check("max_binding_array_sampler_elements_per_shader_stage",
        want.max_binding_array_sampler_elements_per_shader_stage,
        adapter.max_binding_array_sampler_elements_per_shader_stage);
  // `last` is empty only when every check passed.
  if (last.empty()) return {};
  return fail(std::move(last));
}

}  // namespace ostrafel::gfx
