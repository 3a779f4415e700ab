// A renderer on lavapipe with the validation layer on; any validation message fails the test.
#pragma once
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "renderer/renderer.hpp"

namespace ostrafel::testing {

inline void use_lavapipe() {
  const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  setenv("VK_DRIVER_FILES", icd, 1);
  setenv("VK_ICD_FILENAMES", icd, 1);
  // Kept loaded after the loader lets go of them, so that the leak checker can name the driver's
  // and the layer's own allocations (suppressed in src/lsan_suppressions.cpp) instead of unknown modules.
  for (const char* lib : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"})
    dlopen(lib, RTLD_NOW | RTLD_NODELETE);
}

struct ValidationLog {
  std::vector<std::string> messages;
};

inline std::unique_ptr<renderer::GpuRenderer> lavapipe_renderer(
    std::uint32_t width, std::uint32_t height, std::shared_ptr<ValidationLog> log,
    std::vector<gfx::TextureFormat> formats = {gfx::TextureFormat::bgra8unorm},
    bool copy_destination = true,
    renderer::SlotSampling sampling = renderer::SlotSampling::automatic) {
  use_lavapipe();
  renderer::RendererOptions options;
  options.validation = true;
  options.sampling = sampling;
  options.on_validation_message = [log](std::string_view m) { log->messages.emplace_back(m); };
  auto r = renderer::GpuRenderer::create_headless(width, height, options, std::move(formats),
                                                  copy_destination);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return nullptr;
  }
  return std::move(*r);
}

// Builds one frame's draw data quad by quad.
struct FrameBuilder {
  batcher::FrameDrawData data;

  // A batch over the given textures (slot order; slot 0 must be texture 0) and clip.
  FrameBuilder& batch(std::vector<textures::TextureId> ids,
                      batcher::ClipRect clip = {0, 0, 1e9f, 1e9f}) {
    close();
    batcher::Batch b;
    b.texture_ids = std::move(ids);
    b.clip = clip;
    b.first_index = static_cast<std::uint32_t>(data.indices.size());
    data.batches.push_back(b);
    return *this;
  }
  FrameBuilder& quad(float x0, float y0, float x1, float y1, std::uint32_t color,
                     std::uint32_t slot = 0, std::uint32_t layer = 0,
                     std::array<float, 4> uv = {0, 0, 1, 1}) {
    const auto v = static_cast<std::uint32_t>(data.vertices.size());
    data.vertices.push_back({{x0, y0}, {uv[0], uv[1]}, color, slot, layer});
    data.vertices.push_back({{x1, y0}, {uv[2], uv[1]}, color, slot, layer});
    data.vertices.push_back({{x1, y1}, {uv[2], uv[3]}, color, slot, layer});
    data.vertices.push_back({{x0, y1}, {uv[0], uv[3]}, color, slot, layer});
    for (std::uint32_t i : {v, v + 1, v + 3, v + 1, v + 2, v + 3}) data.indices.push_back(i);
    return *this;
  }
  batcher::FrameDrawData take() {
    close();
    return std::move(data);
  }

 private:
  void close() {
    if (!data.batches.empty())
      data.batches.back().end_index = static_cast<std::uint32_t>(data.indices.size());
  }
};

inline textures::ImageData rgba_image(std::uint32_t w, std::uint32_t h, std::uint32_t rgba) {
  textures::ImageData img;
  img.width = w;
  img.height = h;
  for (std::uint32_t i = 0; i < w * h; ++i)
    for (int c = 0; c < 4; ++c) img.bytes.push_back(static_cast<std::uint8_t>(rgba >> (8 * c)));
  return img;
}

inline textures::PendingUpload full(textures::TextureId id, textures::ImageData img,
                                    textures::SamplerOptions s = {0, 0, 0, 0},
                                    textures::MipMode mode = textures::MipMode::Single) {
  return textures::PendingUpload{id, textures::FullUpdate{std::move(img), s, mode}};
}

}  // namespace ostrafel::testing
