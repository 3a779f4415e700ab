/*
 * Checks that check_features and check_limits accept an adapter reporting lavapipe's figures, and
 * that each shortfall fails with a message naming the feature or limit, the value asked for and
 * the value allowed.
 */
#include "gfx/adapter_check.hpp"

#include <gtest/gtest.h>

namespace ostrafel::gfx {
namespace {

// lavapipe's figures: everything the renderer needs, and no non-uniform indexing.
AdapterLimits lavapipe_limits() {
  AdapterLimits l;
  l.max_texture_dimension_2d = 16384;
  l.max_texture_array_layers = 2048;
  l.max_bind_groups = 8;
  l.max_uniform_buffer_binding_size = 65536;
  l.max_vertex_buffers = 32;
  l.max_vertex_attributes = 32;
  l.max_vertex_buffer_array_stride = 2048;
  l.max_binding_array_elements_per_shader_stage = 128;
  l.max_binding_array_sampler_elements_per_shader_stage = 32;
  l.max_buffer_size = 0xffffffff;
  return l;
}

TEST(AdapterCheck, FeaturesNameWhatIsMissing) {
  // With the first field false the check fails naming TEXTURE_COMPRESSION_BC, while the second
  // false, as here, still passes.
  AdapterFeatures lavapipe{true, false};
  EXPECT_TRUE(check_features(lavapipe));
  AdapterFeatures no_bc{false, true};
  auto r = check_features(no_bc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unsupported features were requested: TEXTURE_COMPRESSION_BC");
}

TEST(AdapterCheck, LimitsReportTheLastShortfall) {
  EXPECT_TRUE(check_limits(lavapipe_limits()));
  struct Case {
    void (*adjust)(AdapterLimits&);
    const char* message;
  } cases[] = {
      {[](AdapterLimits& l) { l.max_texture_array_layers = 256; },
       "Requested limit 'max_texture_array_layers' value 1024 is better than allowed 256"},
      {[](AdapterLimits& l) {
         // With two limits short only the sampler limit is named: it is checked after
         // max_texture_array_layers, so its failure is the one reported.
         l.max_texture_array_layers = 256;
         l.max_binding_array_sampler_elements_per_shader_stage = 16;
       },
       "Requested limit 'max_binding_array_sampler_elements_per_shader_stage' value 32 is better "
       "than allowed 16"},
      {[](AdapterLimits& l) { l.max_binding_array_elements_per_shader_stage = 31; },
       "Requested limit 'max_binding_array_elements_per_shader_stage' value 32 is better than "
       "allowed 31"},
      {[](AdapterLimits& l) { l.max_vertex_buffer_array_stride = 16; },
       "Requested limit 'max_vertex_buffer_array_stride' value 28 is better than allowed 16"},
  };
  // Each case starts again from the passing figures, so only what its lambda lowers can fail; the
  // case's message follows a failed ASSERT_FALSE to show which row broke.
  for (const auto& c : cases) {
    AdapterLimits l = lavapipe_limits();
    c.adjust(l);
    auto r = check_limits(l);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ostrafel::gfx
