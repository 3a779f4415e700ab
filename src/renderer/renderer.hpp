// Room src/renderer: the frame on the GPU. Stands on gfx, batcher, textures and util.
//
// The renderer: owns every GPU texture of the program, draws one frame's batches into the
// offscreen "Blit Texture" and copies that onto the window. The frame driver talks to it through
// the narrow `Renderer` interface, so it can be tested with a fake; `GpuRenderer` is the real one.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batcher/batcher.hpp"
#include "gfx/gfx.hpp"
#include "textures/textures.hpp"
#include "util/error.hpp"

struct GLFWwindow;

namespace ostrafel::renderer {

enum class FrameStatus : std::uint8_t {
  done,
  // The picture could not reach the window (the surface was not ready); the frame was drawn
  // offscreen and another redraw should present it.
  redraw_wanted,
  // The window's surface is gone for good (the window was destroyed): nothing can be shown again.
  surface_lost,
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  // Physical pixels; 0 x 0 (a minimised window) changes nothing.
  virtual void resize(std::uint32_t width, std::uint32_t height) = 0;
  // Draws, presents and frees. Without draw data the previous picture is presented again (a
  // window that keeps it, through shared memory, is left as it is until exposed). An error means
  // the GPU device was lost: the caller logs it and ends the loop.
  virtual Result<FrameStatus> render(std::optional<batcher::FrameDrawData> draw_data) = 0;
  // When the next render may begin: at once, unless the window's frames are held to the
  // display's refresh without a swapchain's present to hold them.
  virtual gfx::NextFrame next_frame() { return {}; }
  // A frame begins, before its work: a frame held to the refresh is counted from here.
  virtual void frame_begins() {}
  // The window lost what it showed (it was uncovered or mapped): the next render puts the
  // picture again, changed or not.
  virtual void window_exposed() {}
  // Staging memory for the texture manager's decode jobs (TextureManager::set_staging); none
  // where the renderer takes every image from its own bytes.
  virtual std::shared_ptr<textures::StagingSource> staging_source() { return nullptr; }
  // Full uploads of the renders so far that did not become textures (a shape beyond the device's
  // limits, memory it could not give), each with what its id still shows; each is taken once.
  virtual std::vector<textures::FailedUpload> take_failed_uploads() { return {}; }
  // The largest textures the device takes (TextureManager::set_limits); none where any goes.
  virtual std::optional<textures::TextureLimits> texture_limits() const { return std::nullopt; }
};

// The GPU set-up for a GLFW window of the given inner size (physical pixels).
Result<std::shared_ptr<Renderer>> create_window_renderer(GLFWwindow* window, std::uint32_t width,
                                                         std::uint32_t height);

// A growing GPU buffer; never shrinks.
class GpuBuffer {
 public:
  GpuBuffer(gfx::Device& device, std::uint64_t capacity, std::uint64_t element_size,
            std::uint32_t usage);
  // A staging view of count elements at the start of the buffer, growing it first when needed.
  // Fails, keeping the buffer as it was, when the device cannot give the memory.
  Result<std::span<std::byte>> write(gfx::Device& device, std::size_t count);
  const gfx::Buffer& buffer() const { return buffer_; }
  std::uint64_t capacity() const { return capacity_; }

 private:
  gfx::Buffer buffer_;
  std::uint64_t capacity_;
  std::uint64_t element_size_;
  std::uint32_t usage_;
};

struct GpuTexture {
  gfx::Texture texture;
  gfx::TextureView view;
  textures::SamplerOptions sampler;
  textures::TextureState state;  // the image it holds, as the texture manager describes it
  gfx::BindGroup group;          // the texture alone, where each draw binds one
  // A sample at uv (0, 0) of layer 0 reads one texel, opaque white: the colour alone gives the
  // pixels of quads that sample nothing else (the atlas's white texel, for untextured quads).
  bool white_origin = false;
};

// How a fragment finds its quad's texture among the batch's slots.
enum class SlotSampling : std::uint8_t {
  // Indexed where the device allows non-uniform indexing of the arrays, else per_draw.
  automatic,
  // A batch is drawn in runs of quads that share a texture, with only that texture bound.
  per_draw,
  // The shader picks the slot with a switch over all 32: every case runs on a CPU rasteriser.
  // Kept to compare pictures and frame times with.
  slot_switch,
};

struct RendererOptions {
  bool validation = false;
  std::function<void(std::string_view)> on_validation_message;
  SlotSampling sampling = SlotSampling::automatic;
};

class GpuRenderer final : public Renderer {
 public:
  // `surface_of` makes the window surface from the instance; see gfx/glfw_surface.hpp.
  using SurfaceMaker = std::function<Result<gfx::Surface>(const gfx::Instance&)>;
  static Result<std::unique_ptr<GpuRenderer>> create(std::uint32_t width, std::uint32_t height,
                                                     std::vector<std::string> instance_extensions,
                                                     const SurfaceMaker& surface_of,
                                                     const RendererOptions& options = {});
  // On a headless surface that offers `formats` (for tests and tools); without
  // `copy_destination` the blit onto it is a draw.
  static Result<std::unique_ptr<GpuRenderer>> create_headless(
      std::uint32_t width, std::uint32_t height, const RendererOptions& options,
      std::vector<gfx::TextureFormat> formats = {gfx::TextureFormat::bgra8unorm},
      bool copy_destination = true);
  ~GpuRenderer() override;

  void resize(std::uint32_t width, std::uint32_t height) override;
  Result<FrameStatus> render(std::optional<batcher::FrameDrawData> draw_data) override;
  gfx::NextFrame next_frame() override { return surface_.next_frame(); }
  void frame_begins() override { surface_.frame_begins(); }
  void window_exposed() override { shown_ = false; }
  void free_textures(const std::vector<textures::TextureId>& ids);
  // Decode jobs fill the device's staging buffers, from which the upload copies directly.
  std::shared_ptr<textures::StagingSource> staging_source() override { return staging_source_; }
  std::vector<textures::FailedUpload> take_failed_uploads() override {
    return std::exchange(failed_uploads_, {});
  }
  std::optional<textures::TextureLimits> texture_limits() const override;

  // For tests and screenshots.
  gfx::Device& device() { return device_; }
  gfx::Surface& surface() { return surface_; }
  const gfx::Texture& blit_texture() const { return blit_texture_; }
  gfx::TextureFormat surface_format() const { return config_.format; }
  bool configured() const { return configured_; }
  // Whether each draw binds one texture (the per-draw scheme) rather than the batch's table.
  bool one_texture_per_draw() const { return per_draw_; }
  // Draw calls the last main pass recorded, and of them those that sampled no texture.
  std::size_t last_pass_draws() const { return last_pass_draws_; }
  std::size_t last_pass_colour_draws() const { return last_pass_colour_draws_; }
  const GpuTexture* texture(textures::TextureId id) const;
  std::size_t sampler_count() const { return samplers_.size(); }
  std::size_t cached_bind_groups() const { return bind_groups_.size(); }
  std::uint64_t vertex_capacity() const { return vertex_buffer_.capacity(); }
  std::uint64_t index_capacity() const { return index_buffer_.capacity(); }
  const gfx::StagingPool& staging_pool() const { return staging_pool_; }

 private:
  friend struct GpuRendererAccess;
  GpuRenderer(gfx::Instance instance, gfx::Surface surface, gfx::Device device,
              gfx::SurfaceConfiguration config);
  Result<void> build(std::uint32_t width, std::uint32_t height, SlotSampling sampling);
  void apply_upload(textures::PendingUpload& upload);
  void full_upload(textures::TextureId id, textures::FullUpdate& update);
  // Logs why the upload failed and notes what the id still shows.
  void upload_failed(textures::TextureId id, const Error& why);
  void partial_upload(textures::TextureId id, const textures::PartialUpdate& update);
  struct CachedBindGroup;
  CachedBindGroup& bind_group_for(const batcher::Batch& batch);
  gfx::BindGroup single_texture_group(const gfx::TextureView& view, const gfx::Sampler& sampler);
  // Orders the batch's triangles into runs that each sample one texture, rewriting its part of
  // the index list, and appends the runs' draws.
  void plan_runs(batcher::FrameDrawData& dd, const CachedBindGroup& groups, std::uint32_t first,
                 std::uint32_t end, float margin);
  void encode_main_pass(gfx::CommandEncoder& encoder, batcher::FrameDrawData& draw_data);
  void make_blit_texture(std::uint32_t width, std::uint32_t height);

  gfx::Instance instance_;
  gfx::Surface surface_;
  gfx::Device device_;
  gfx::SurfaceConfiguration config_;
  // The window's size at the last resize, so that a size too large for the device is told once.
  std::pair<std::uint32_t, std::uint32_t> window_size_{0, 0};
  gfx::Texture blit_texture_;
  gfx::TextureView blit_view_;
  gfx::RenderPipeline pipeline_;
  gfx::Buffer globals_buffer_;
  gfx::BindGroup globals_bind_group_;
  gfx::BindGroupLayout texture_layout_;
  GpuBuffer vertex_buffer_;
  GpuBuffer index_buffer_;
  std::unordered_map<textures::TextureId, GpuTexture> textures_;
  std::unordered_map<textures::SamplerOptions, gfx::Sampler> samplers_;
  // Keyed by the hash of a batch's texture list; the list is kept to tell a collision from a hit.
  // A group no batch has used for kBindGroupFrames passes is dropped (the device frees its set
  // once the frames that drew with it are done), so a changing draw order holds no more than the
  // groups of its last few frames. Where each draw binds one texture, the entry holds each slot's
  // own group instead of one for the table.
  struct CachedBindGroup {
    std::vector<textures::TextureId> ids;
    gfx::BindGroup group;
    std::vector<gfx::BindGroup> slots;
    std::vector<const GpuTexture*> slot_textures;  // what each slot's group holds
    std::uint64_t last_pass = 0;
  };
  void drop_unused_bind_groups();
  std::unordered_map<std::uint64_t, CachedBindGroup> bind_groups_;
  std::uint64_t pass_ = 0;  // main passes encoded so far
  // Bound in the slot of a texture whose upload has not arrived (still loading, or failed).
  GpuTexture placeholder_;
  gfx::Sampler placeholder_sampler_;
  gfx::StagingPool staging_pool_;
  std::shared_ptr<textures::StagingSource> staging_source_;
  std::vector<textures::FailedUpload> failed_uploads_;
  float last_globals_[2] = {0, 0};
  bool configured_ = false;
  // The window shows "Blit Texture" as it is, since its last present.
  bool shown_ = false;
  bool per_draw_ = false;
  std::size_t last_pass_draws_ = 0;
  std::size_t last_pass_colour_draws_ = 0;
  // Where each draw binds one texture, quads of one colour that sample only a white texel are
  // drawn without sampling or interpolating, and the opaque ones also without blending (alpha 1
  // blends to the colour itself). Both give the pixels the textured pipeline gives; a CPU
  // rasteriser skips the sample, and without blending the read of the target.
  enum class Shading : std::uint8_t { textured, colour, opaque_colour };
  gfx::RenderPipeline colour_pipeline_;
  gfx::RenderPipeline opaque_pipeline_;
  // The frame's draws where each binds one texture, and reused room for planning them.
  struct RunDraw {
    const gfx::BindGroup* group;
    Shading shading;
    std::uint32_t first_index;
    std::uint32_t index_count;
  };
  struct Run;
  std::vector<RunDraw> run_draws_;
  std::vector<std::size_t> run_batch_ends_;  // where each batch's draws end in run_draws_
  std::vector<Run> runs_;
  std::vector<std::uint32_t> run_links_;
  std::vector<std::uint32_t> run_indices_;
};

// Writes levels 1 and up of every layer of an RGBA8 texture whose level 0 of each layer is in
// `bytes`, one layer after another (MipMode Generate). Fails when the levels cannot be staged.
Result<void> generate_mipmaps(gfx::Queue& queue, const gfx::Texture& texture,
                              std::span<const std::uint8_t> bytes);

}  // namespace ostrafel::renderer
