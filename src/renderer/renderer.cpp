#include "renderer/renderer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstring>

#include "gfx/glfw_surface.hpp"
#include "renderer/frame_plan.hpp"
#include "textures/mipmap.hpp"
#include "util/log.hpp"

#define OSTRAFEL_SHADER(sym)                                                                      \
  extern "C" const std::uint8_t ostrafel_res_##sym##_begin[];                                     \
  extern "C" const std::uint8_t ostrafel_res_##sym##_end[];                                       \
  static std::span<const std::uint32_t> sym() {                                                   \
    return {reinterpret_cast<const std::uint32_t*>(ostrafel_res_##sym##_begin),                   \
            static_cast<std::size_t>(ostrafel_res_##sym##_end - ostrafel_res_##sym##_begin) / 4}; \
  }

OSTRAFEL_SHADER(shader_main_vert)
OSTRAFEL_SHADER(shader_main_frag)
OSTRAFEL_SHADER(shader_main_frag_nonuniform)
OSTRAFEL_SHADER(shader_main_frag_one_texture)
OSTRAFEL_SHADER(shader_main_frag_colour)

namespace ostrafel::renderer {

namespace {

constexpr std::uint64_t kVertexCapacity = 0xe000;  // 2048 vertices
constexpr std::uint64_t kIndexCapacity = 0x6000;   // 6144 indices
constexpr std::size_t kSlots = batcher::kMaxBatchTextures;
constexpr std::uint64_t kBindGroupFrames = 3;

gfx::TextureFormat gpu_format(textures::TextureFormat f) {
  switch (f) {
    case textures::TextureFormat::Rgba8Unorm: return gfx::TextureFormat::rgba8unorm;
    case textures::TextureFormat::Bc1RgbaUnorm: return gfx::TextureFormat::bc1_rgba_unorm;
    case textures::TextureFormat::Bc2RgbaUnorm: return gfx::TextureFormat::bc2_rgba_unorm;
    case textures::TextureFormat::Bc3RgbaUnorm: return gfx::TextureFormat::bc3_rgba_unorm;
    case textures::TextureFormat::Bc7RgbaUnorm: return gfx::TextureFormat::bc7_rgba_unorm;
  }
  return gfx::TextureFormat::rgba8unorm;
}

gfx::SamplerDescriptor sampler_descriptor(const textures::SamplerOptions& o) {
  auto filter = [](std::uint32_t v) {
    return v ? gfx::FilterMode::linear : gfx::FilterMode::nearest;
  };
  gfx::SamplerDescriptor d;
  d.label = sampler_label(o);
  d.address_u = d.address_v =
      o.address_mode ? gfx::AddressMode::repeat : gfx::AddressMode::clamp_to_edge;
  d.address_w = gfx::AddressMode::clamp_to_edge;
  d.mag_filter = filter(o.mag_filter);
  d.min_filter = filter(o.min_filter);
  d.mipmap_filter = filter(o.mipmap_filter);
  d.lod_min = 0;
  d.lod_max = 32;
  return d;
}

bool same_float(float a, float b) { return a == b; }  // a NaN never compares equal

// Whether a sample at uv (0, 0) reads the texel at (0, 0) alone: clamped to the edge, linear
// filtering there gives that texel's weight 1 (and every weight of 0 contributes exactly
// nothing); nearest filtering reads it at any address mode. The gradients there are zero, so
// level 0 is sampled, magnified.
bool samples_origin_alone(const textures::SamplerOptions& o) {
  return o.address_mode == 0 || (o.mag_filter == 0 && o.min_filter == 0);
}

bool opaque_white(std::span<const std::uint8_t> rgba) {
  return rgba.size() >= 4 && rgba[0] == 0xFF && rgba[1] == 0xFF && rgba[2] == 0xFF &&
         rgba[3] == 0xFF;
}

// Enough for one 4096 x 4096 image with its chain kept for the next large load; more is freed.
constexpr std::uint64_t kStagingKept = std::uint64_t{128} << 20;

class GpuStagedPixels final : public textures::StagedPixels {
 public:
  explicit GpuStagedPixels(gfx::StagingBuffer buffer) : buffer_(std::move(buffer)) {}
  std::span<std::uint8_t> bytes() override { return buffer_.bytes(); }
  const gfx::StagingBuffer& buffer() const { return buffer_; }

 private:
  gfx::StagingBuffer buffer_;
};

class GpuStagingSource final : public textures::StagingSource {
 public:
  explicit GpuStagingSource(gfx::StagingPool pool) : pool_(std::move(pool)) {}
  Result<std::unique_ptr<textures::StagedPixels>> stage(std::uint64_t size) override {
    auto buffer = pool_.acquire(size);
    if (!buffer) return fail(buffer.error());
    return std::make_unique<GpuStagedPixels>(std::move(*buffer));
  }

 private:
  gfx::StagingPool pool_;
};

}  // namespace

// ---- GpuBuffer --------------------------------------------------------------------------------

namespace {

// The renderer's first buffers are small and fixed; a device without memory for them cannot draw.
gfx::Buffer initial_buffer(gfx::Device& device, std::uint64_t size, std::uint32_t usage) {
  auto buffer = device.create_buffer("", size, usage);
  if (!buffer) fatal(buffer.error().message());
  return std::move(*buffer);
}

}  // namespace

GpuBuffer::GpuBuffer(gfx::Device& device, std::uint64_t capacity, std::uint64_t element_size,
                     std::uint32_t usage)
    : buffer_(initial_buffer(device, capacity, usage | gfx::buffer_copy_dst)),
      capacity_(capacity),
      element_size_(element_size),
      usage_(usage) {}

Result<std::span<std::byte>> GpuBuffer::write(gfx::Device& device, std::size_t count) {
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(std::uint64_t{count}, element_size_, &size))
    fatal("buffer size overflows 64 bits");
  if (capacity_ < size) {
    auto grown = device.create_buffer("", size, usage_ | gfx::buffer_copy_dst);
    if (!grown) return fail(grown.error());
    buffer_ = std::move(*grown);
    capacity_ = size;
  }
  auto view = device.queue().write_buffer_with(buffer_, 0, size);
  if (view.size() != size)
    return fail(fmt::format("no staging memory for {} bytes of the frame's geometry", size));
  return view;
}

// ---- set-up -----------------------------------------------------------------------------------

GpuRenderer::GpuRenderer(gfx::Instance instance, gfx::Surface surface, gfx::Device device,
                         gfx::SurfaceConfiguration config)
    : instance_(std::move(instance)),
      surface_(std::move(surface)),
      device_(std::move(device)),
      config_(config),
      vertex_buffer_(device_, kVertexCapacity, sizeof(batcher::Vertex), gfx::buffer_vertex),
      index_buffer_(device_, kIndexCapacity, sizeof(std::uint32_t), gfx::buffer_index) {}

GpuRenderer::~GpuRenderer() {
  if (device_) (void)device_.queue().wait_idle();
}

static Result<std::unique_ptr<GpuRenderer>> make_renderer(
    std::uint32_t width, std::uint32_t height, const gfx::InstanceOptions& instance_options,
    const std::function<Result<gfx::Surface>(const gfx::Instance&)>& surface_of,
    SlotSampling sampling);

Result<std::unique_ptr<GpuRenderer>> GpuRenderer::create(
    std::uint32_t width, std::uint32_t height, std::vector<std::string> instance_extensions,
    const SurfaceMaker& surface_of, const RendererOptions& options) {
  gfx::InstanceOptions io;
  io.validation = options.validation;
  io.on_validation_message = options.on_validation_message;
  io.extensions = std::move(instance_extensions);
  return make_renderer(width, height, io, surface_of, options.sampling);
}

Result<std::unique_ptr<GpuRenderer>> GpuRenderer::create_headless(
    std::uint32_t width, std::uint32_t height, const RendererOptions& options,
    std::vector<gfx::TextureFormat> formats, bool copy_destination) {
  gfx::InstanceOptions io;
  io.validation = options.validation;
  io.on_validation_message = options.on_validation_message;
  return make_renderer(
      width, height, io,
      [&](const gfx::Instance& instance) -> Result<gfx::Surface> {
        return instance.headless_surface(formats, copy_destination);
      },
      options.sampling);
}

struct GpuRendererAccess {
  static std::unique_ptr<GpuRenderer> make(gfx::Instance i, gfx::Surface s, gfx::Device d,
                                           gfx::SurfaceConfiguration c) {
    return std::unique_ptr<GpuRenderer>(
        new GpuRenderer(std::move(i), std::move(s), std::move(d), c));
  }
  static Result<void> build(GpuRenderer& r, std::uint32_t w, std::uint32_t h, SlotSampling s) {
    return r.build(w, h, s);
  }
};

static Result<std::unique_ptr<GpuRenderer>> make_renderer(
    std::uint32_t width, std::uint32_t height, const gfx::InstanceOptions& instance_options,
    const std::function<Result<gfx::Surface>(const gfx::Instance&)>& surface_of,
    SlotSampling sampling) {
  auto instance = gfx::Instance::create(instance_options);
  if (!instance) return fail(instance.error());
  auto surface = surface_of(*instance);
  if (!surface) return fail(surface.error());
  auto adapter = instance->request_adapter(&*surface);
  if (!adapter) return fail(adapter.error());
  if (auto ok = gfx::check_features(adapter->info().features); !ok) return fail(ok.error());
  if (auto ok = gfx::check_limits(adapter->info().limits); !ok) return fail(ok.error());
  auto device = adapter->request_device();
  if (!device) return fail(device.error());

  const gfx::SurfaceCapabilities caps = surface->capabilities(*adapter);
  std::string described;
  for (auto f : caps.formats) described += (described.empty() ? "" : ", ") + gfx::format_name(f);
  log::debug(log::target::gfx, "surface format capabilities: [{}]", described);
  if (caps.formats.empty() || caps.alpha_modes.empty())
    return fail("The window surface offers no formats");
  const gfx::TextureFormat format = gfx::choose_surface_format(caps.formats);
  log::debug(log::target::gfx, "selected format: {}", gfx::format_name(format));

  gfx::SurfaceConfiguration config;
  config.format = format;
  config.width = width;
  config.height = height;
  config.desired_maximum_frame_latency = 2;
  config.alpha_mode = caps.alpha_modes.front();

  auto renderer = GpuRendererAccess::make(std::move(*instance), std::move(*surface),
                                          std::move(*device), config);
  if (auto ok = GpuRendererAccess::build(*renderer, width, height, sampling); !ok)
    return fail(ok.error());
  return renderer;
}

Result<std::shared_ptr<Renderer>> create_window_renderer(GLFWwindow* window, std::uint32_t width,
                                                         std::uint32_t height) {
  if (!window) return fail("The window has no GLFW handle for a GPU surface");
  auto made = GpuRenderer::create(width, height, gfx::glfw_instance_extensions(),
                                  [window](const gfx::Instance& instance) {
                                    return gfx::create_glfw_surface(instance, window);
                                  });
  if (!made) return fail(made.error());
  return std::shared_ptr<Renderer>(std::move(*made));
}

void GpuRenderer::make_blit_texture(std::uint32_t width, std::uint32_t height) {
  gfx::TextureDescriptor desc;
  desc.label = "Blit Texture";
  // Its size is the window's, never zero and never more than the device's largest texture,
  // whatever the window reports (another client can size it to anything); what lies beyond
  // stays undrawn. Memory the device cannot give for it leaves nothing to draw into.
  const auto max_side = device_.adapter().limits.max_texture_dimension_2d;
  desc.width = std::clamp(width, 1u, max_side);
  desc.height = std::clamp(height, 1u, max_side);
  desc.format = config_.format;
  desc.usage = gfx::texture_binding | gfx::render_attachment;
  auto texture = device_.create_texture(desc);
  if (!texture) fatal(texture.error().message());
  blit_texture_ = std::move(*texture);
  blit_view_ = blit_texture_.create_view(false);
  shown_ = false;
}

Result<void> GpuRenderer::build(std::uint32_t width, std::uint32_t height, SlotSampling sampling) {
  make_blit_texture(width, height);

  const std::byte zeros[8] = {};
  auto globals = device_.create_buffer("globals_uniform_buffer", 8,
                                       gfx::buffer_uniform | gfx::buffer_copy_dst, zeros);
  if (!globals) return fail(globals.error());
  globals_buffer_ = std::move(*globals);
  auto globals_layout = device_.create_bind_group_layout(
      "globals_uniform_bind_group_layout",
      {{0, gfx::stage_vertex | gfx::stage_fragment, gfx::BindingType::uniform_buffer, 1, 8}});
  gfx::BindGroupEntry globals_entry;
  globals_entry.binding = 0;
  globals_entry.buffer = globals_buffer_;
  globals_bind_group_ =
      device_.create_bind_group("globals_uniform_bind_group", globals_layout, {globals_entry});
  // Without non-uniform indexing a fragment could reach its slot only through a switch over all
  // of them, which a CPU rasteriser runs in full for every fragment; each draw binds the one
  // texture its quads sample instead.
  const bool indexed = device_.non_uniform_indexing();
  per_draw_ =
      sampling == SlotSampling::per_draw || (sampling == SlotSampling::automatic && !indexed);
  const std::uint32_t slots = per_draw_ ? 1 : kSlots;
  texture_layout_ = device_.create_bind_group_layout(
      "texture_bind_group_layout",
      {{0, gfx::stage_fragment, gfx::BindingType::texture_2d_array, slots, 0},
       {1, gfx::stage_fragment, gfx::BindingType::filtering_sampler, slots, 0}});

  using F = gfx::BlendComponent::Factor;
  gfx::RenderPipelineDescriptor pd;
  pd.label = "render_pipeline";
  pd.layout_label = "pipeline_layout";
  pd.shader_label = "main_shader_module";
  pd.layouts = {globals_layout, texture_layout_};
  pd.vertex_spirv = shader_main_vert();
  pd.fragment_spirv = per_draw_ ? shader_main_frag_one_texture()
                      : indexed && sampling == SlotSampling::automatic
                          ? shader_main_frag_nonuniform()
                          : shader_main_frag();
  pd.vertex_stride = sizeof(batcher::Vertex);
  pd.attributes = {{gfx::VertexFormat::float32x2, 0, 0},
                   {gfx::VertexFormat::float32x2, 8, 1},
                   {gfx::VertexFormat::uint32, 16, 2},
                   {gfx::VertexFormat::uint32, 20, 3},
                   {gfx::VertexFormat::uint32, 24, 4}};
  pd.target_format = config_.format;
  pd.blend = std::pair{gfx::BlendComponent{F::src_alpha, F::one_minus_src_alpha},
                       gfx::BlendComponent{F::one, F::one_minus_src_alpha}};
  auto pipeline = device_.create_render_pipeline(pd);
  if (!pipeline) return fail(pipeline.error());
  pipeline_ = std::move(*pipeline);
  if (per_draw_) {
    pd.label = "colour_pipeline";
    pd.fragment_spirv = shader_main_frag_colour();
    auto colour = device_.create_render_pipeline(pd);
    if (!colour) return fail(colour.error());
    colour_pipeline_ = std::move(*colour);
    pd.label = "opaque_colour_pipeline";
    pd.blend.reset();
    auto opaque = device_.create_render_pipeline(pd);
    if (!opaque) return fail(opaque.error());
    opaque_pipeline_ = std::move(*opaque);
  }

  // A transparent texel stands in for textures that have not arrived.
  gfx::TextureDescriptor desc;
  desc.label = "placeholder texture";
  desc.format = gfx::TextureFormat::rgba8unorm;
  desc.usage = gfx::texture_copy_dst | gfx::texture_binding;
  auto placeholder = device_.create_texture(desc);
  if (!placeholder) return fail(placeholder.error());
  placeholder_.texture = std::move(*placeholder);
  const std::uint8_t clear[4] = {0, 0, 0, 0};
  if (auto written = device_.queue().write_texture(placeholder_.texture, 0, {}, clear, 4, 1, 1, 1);
      !written)
    return fail(written.error());
  placeholder_.view = placeholder_.texture.create_view(true);
  placeholder_sampler_ =
      device_.create_sampler(sampler_descriptor(textures::SamplerOptions{0, 0, 0, 0}));
  if (per_draw_) placeholder_.group = single_texture_group(placeholder_.view, placeholder_sampler_);
  staging_pool_ = device_.create_staging_pool(kStagingKept);
  staging_source_ = std::make_shared<GpuStagingSource>(staging_pool_);
  return {};
}

std::optional<textures::TextureLimits> GpuRenderer::texture_limits() const {
  const auto& limits = device_.adapter().limits;
  return textures::TextureLimits{limits.max_texture_dimension_2d, limits.max_texture_array_layers,
                                 limits.max_memory_allocation_size};
}

const GpuTexture* GpuRenderer::texture(textures::TextureId id) const {
  auto it = textures_.find(id);
  return it == textures_.end() ? nullptr : &it->second;
}

// ---- resize -----------------------------------------------------------------------------------

void GpuRenderer::resize(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return;
  const auto max_side = device_.adapter().limits.max_texture_dimension_2d;
  const std::pair size{width, height};
  if ((width > max_side || height > max_side) && size != window_size_)
    log::warn(log::target::gfx,
              "The window's {} x {} pixels are more than the device draws ({} a side): at most "
              "its top left {} x {} is shown until it is smaller",
              width, height, max_side, std::min(width, max_side), std::min(height, max_side));
  window_size_ = size;
  gfx::SurfaceConfiguration wanted = config_;
  wanted.width = std::min(width, max_side);
  wanted.height = std::min(height, max_side);
  auto applied = surface_.configure(device_, wanted);
  if (!applied) {
    // A lost surface is the next frame's answer, not a record.
    if (!surface_.lost()) log::error(log::target::gfx, "{}", applied.error().message());
    return;
  }
  config_ = *applied;
  configured_ = true;
  make_blit_texture(config_.width, config_.height);
}

// ---- uploads ----------------------------------------------------------------------------------

void GpuRenderer::apply_upload(textures::PendingUpload& upload) {
  if (auto* full = std::get_if<textures::FullUpdate>(&upload.update))
    full_upload(upload.id, *full);
  else
    partial_upload(upload.id, std::get<textures::PartialUpdate>(upload.update));
}

void GpuRenderer::full_upload(textures::TextureId id, textures::FullUpdate& update) {
  const textures::ImageData& image = update.image;
  std::span<const std::uint8_t> bytes(image.bytes);
  if (update.staged) bytes = update.staged->bytes();
  const auto& limits = device_.adapter().limits;
  auto plan = plan_full_upload(image, update.mip_mode, limits.max_texture_dimension_2d,
                               limits.max_texture_array_layers);
  if (plan && bytes.size() < plan->bytes_needed)
    plan = fail(fmt::format("its data holds {} bytes where its levels need {}", bytes.size(),
                            plan->bytes_needed));
  if (plan && update.mip_mode == textures::MipMode::Generate &&
      image.format != textures::TextureFormat::Rgba8Unorm)
    plan = fail("generated mipmaps need an RGBA image");
  if (!plan) {
    upload_failed(id, plan.error());
    return;
  }

  const gfx::TextureFormat format = gpu_format(image.format);
  gfx::TextureDescriptor desc;
  desc.label = fmt::format("texture_{}", id);
  desc.width = image.width;
  desc.height = image.height;
  desc.layers = image.layers;
  desc.mip_levels = plan->level_count;
  desc.format = format;
  desc.usage = gfx::texture_copy_dst | gfx::texture_binding;
  desc.view_formats = {gfx::srgb_twin(format)};
  auto created = device_.create_texture(desc);
  if (!created) {
    upload_failed(id, created.error());
    return;
  }
  gfx::Texture texture = std::move(*created);

  // Staging memory of this device is copied from where it lies; any other bytes (the image's
  // own, or staging memory of a renderer that has gone) pass through the queue's staging.
  const auto* own = dynamic_cast<const GpuStagedPixels*>(update.staged.get());
  if (own && !staging_pool_.owns(own->buffer())) own = nullptr;
  // Rows nothing samples yet are not written (most of a fresh glyph atlas layer): each layer's
  // write ends above them.
  if (update.unsampled_from_row > 0 && update.unsampled_from_row < image.height &&
      plan->level_count == 1 && image.format == textures::TextureFormat::Rgba8Unorm) {
    for (TextureWrite& w : plan->writes) {
      w.rows = w.level_height = update.unsampled_from_row;
      w.bytes = std::uint64_t{w.bytes_per_row} * w.rows;
    }
  }
  for (const TextureWrite& w : plan->writes) {
    auto written = own ? device_.queue().write_texture_from(
                             texture, w.level, {0, 0, w.layer}, own->buffer(), w.offset,
                             w.bytes_per_row, w.rows, w.level_width, w.level_height)
                       : device_.queue().write_texture(
                             texture, w.level, {0, 0, w.layer}, bytes.subspan(w.offset, w.bytes),
                             w.bytes_per_row, w.rows, w.level_width, w.level_height);
    if (!written) {
      upload_failed(id, written.error());
      return;
    }
  }
  if (update.mip_mode == textures::MipMode::Generate) {
    if (auto generated = generate_mipmaps(device_.queue(), texture, bytes); !generated) {
      upload_failed(id, generated.error());
      return;
    }
  }

  const textures::TextureState state{textures::LoadState::Loaded, image.format, image.width,
                                     image.height, plan->level_count};
  GpuTexture entry{texture, texture.create_view(true), update.sampler, state, {}};
  if (image.format == textures::TextureFormat::Rgba8Unorm && samples_origin_alone(update.sampler))
    for (const TextureWrite& w : plan->writes)
      if (w.level == 0 && w.layer == 0 && w.rows > 0)
        entry.white_origin =
            opaque_white(bytes.subspan(w.offset, std::min<std::uint64_t>(w.bytes, 4)));
  auto sampler = samplers_.find(update.sampler);
  if (sampler == samplers_.end())
    sampler =
        samplers_
            .emplace(update.sampler, device_.create_sampler(sampler_descriptor(update.sampler)))
            .first;
  if (per_draw_) entry.group = single_texture_group(entry.view, sampler->second);
  textures_.insert_or_assign(id, std::move(entry));
  bind_groups_.clear();
}

void GpuRenderer::upload_failed(textures::TextureId id, const Error& why) {
  // The id keeps whatever it showed before (nothing, or its previous image).
  log::error(log::target::gfx, "Texture {} not uploaded: {}", id, why.message());
  auto it = textures_.find(id);
  failed_uploads_.push_back(textures::FailedUpload{
      id, it == textures_.end() ? std::nullopt
                                : std::optional<textures::TextureState>(it->second.state)});
}

void GpuRenderer::partial_upload(textures::TextureId id, const textures::PartialUpdate& update) {
  auto it = textures_.find(id);
  if (it == textures_.end())
    fatal(fmt::format("partial update of texture {}, which the renderer never allocated", id));
  const gfx::Texture& t = it->second.texture;
  const textures::ImageData& image = update.image;
  const std::uint64_t bytes = std::uint64_t{image.width} * image.height * 4;
  // A rectangle outside the texture would write past it; refuse rather than corrupt.
  if (image.width == 0 || image.height == 0 || t.format() != gfx::TextureFormat::rgba8unorm ||
      std::uint64_t{update.x} + image.width > t.width() ||
      std::uint64_t{update.y} + image.height > t.height() || update.layer >= t.layers() ||
      image.bytes.size() < bytes) {
    log::error(log::target::gfx, "Partial update of texture {} at ({}, {}) of {} x {} does not fit",
               id, update.x, update.y, image.width, image.height);
    return;
  }
  if (auto written =
          device_.queue().write_texture(t, 0, {update.x, update.y, update.layer}, image.bytes,
                                        image.width * 4, image.height, image.width, image.height);
      !written) {
    log::error(log::target::gfx, "Partial update of texture {} not written: {}", id,
               written.error().message());
    // What the texel holds now is not known.
    it->second.white_origin = false;
  } else if (update.x == 0 && update.y == 0 && update.layer == 0) {
    it->second.white_origin = samples_origin_alone(it->second.sampler) && opaque_white(image.bytes);
  }
}

void GpuRenderer::free_textures(const std::vector<textures::TextureId>& ids) {
  if (ids.empty()) return;
  bind_groups_.clear();
  for (textures::TextureId id : ids) textures_.erase(id);
}

// ---- the frame --------------------------------------------------------------------------------

gfx::BindGroup GpuRenderer::single_texture_group(const gfx::TextureView& view,
                                                 const gfx::Sampler& sampler) {
  gfx::BindGroupEntry v, s;
  v.binding = 0;
  v.views = {view};
  s.binding = 1;
  s.samplers = {sampler};
  return device_.create_bind_group("texture_bind_group", texture_layout_,
                                   {std::move(v), std::move(s)});
}

GpuRenderer::CachedBindGroup& GpuRenderer::bind_group_for(const batcher::Batch& batch) {
  const std::uint64_t key = texture_list_hash(batch.texture_ids);
  auto cached = bind_groups_.find(key);
  if (cached != bind_groups_.end() && cached->second.ids == batch.texture_ids) {
    cached->second.last_pass = pass_;
    return cached->second;
  }

  auto atlas = textures_.find(0);
  if (atlas == textures_.end()) fatal("the glyph atlas (texture 0) is missing from the renderer");
  // Two lists with one hash: the newer takes the slot rather than drawing the older's textures.
  auto& slot = bind_groups_[key];
  slot = CachedBindGroup{batch.texture_ids, {}, {}, {}, pass_};
  const std::size_t used = std::min(batch.texture_ids.size(), kSlots);
  if (per_draw_) {
    // Slots past the list read the atlas, as the padded table does.
    slot.slots.reserve(kSlots);
    slot.slot_textures.reserve(kSlots);
    for (std::size_t i = 0; i < used; ++i) {
      auto t = textures_.find(batch.texture_ids[i]);
      const GpuTexture& held = t != textures_.end() ? t->second : placeholder_;
      slot.slots.push_back(held.group);
      slot.slot_textures.push_back(&held);
    }
    slot.slots.resize(kSlots, atlas->second.group);
    slot.slot_textures.resize(kSlots, &atlas->second);
    return slot;
  }

  auto sampler_of = [&](const GpuTexture& t) -> const gfx::Sampler& {
    auto s = samplers_.find(t.sampler);
    if (s == samplers_.end()) fatal("a texture's sampler is missing from the renderer");
    return s->second;
  };
  gfx::BindGroupEntry views, samplers;
  views.binding = 0;
  samplers.binding = 1;
  views.views.reserve(kSlots);
  samplers.samplers.reserve(kSlots);
  for (std::size_t i = 0; i < used; ++i) {
    if (auto t = textures_.find(batch.texture_ids[i]); t != textures_.end()) {
      views.views.push_back(t->second.view);
      samplers.samplers.push_back(sampler_of(t->second));
    } else {
      views.views.push_back(placeholder_.view);
      samplers.samplers.push_back(placeholder_sampler_);
    }
  }
  const gfx::Sampler& atlas_sampler = sampler_of(atlas->second);
  while (views.views.size() < kSlots) views.views.push_back(atlas->second.view);
  while (samplers.samplers.size() < kSlots) samplers.samplers.push_back(atlas_sampler);
  slot.group = device_.create_bind_group("batch_textures_bind_group", texture_layout_,
                                         {std::move(views), std::move(samplers)});
  return slot;
}

namespace {

// A screen rectangle in logical units, closed; what a triangle can cover lies inside its box.
struct Box {
  float x0, y0, x1, y1;
};
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr Box kEverywhere{-kInf, -kInf, kInf, kInf};

bool overlaps(const Box& a, const Box& b) {
  return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

Box unite(const Box& a, const Box& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

float area(const Box& b) { return (b.x1 - b.x0) * (b.y1 - b.y0); }

// How many of the latest runs a triangle may pass to join one of its own texture.
constexpr std::size_t kRunsPassed = 16;
constexpr std::uint32_t kRunBoxes = 8;

// Where a run's triangles lie, as at most kRunBoxes boxes: a new one merges with the box it grows
// least, so that the rows of a grid stay apart.
struct RunBoxes {
  std::array<Box, kRunBoxes> boxes;
  std::uint32_t count = 0;

  bool touch(const Box& b) const {
    for (std::uint32_t i = 0; i < count; ++i)
      if (overlaps(boxes[i], b)) return true;
    return false;
  }
  void add(const Box& b) {
    if (count < kRunBoxes) {
      boxes[count++] = b;
      return;
    }
    // An infinite box grows nothing by a number: it goes into the first.
    std::uint32_t best = 0;
    float least = kInf;
    for (std::uint32_t i = 0; i < count; ++i) {
      const float growth = area(unite(boxes[i], b)) - area(boxes[i]);
      if (growth < least) {
        least = growth;
        best = i;
      }
    }
    boxes[best] = unite(boxes[best], b);
  }
};

}  // namespace

struct GpuRenderer::Run {
  const gfx::BindGroup* group;
  Shading shading;
  std::uint32_t head, tail, count;  // triangles, linked through run_links_
};

void GpuRenderer::plan_runs(batcher::FrameDrawData& dd, const CachedBindGroup& groups,
                            std::uint32_t first, std::uint32_t end, float margin) {
  // A triangle samples the slot of its first vertex (flat inputs take the provoking vertex's
  // value). A slot past the table samples nothing in the switch and leaves the target as it is,
  // so such a triangle is not drawn at all.
  //
  // Only triangles that can touch the same pixel need to keep their order, so a triangle may join
  // an earlier run of its texture when it lies clear of every run since (each run's box grown by
  // at least a pixel, so rounding never lets two meet unseen): every pixel still receives the same
  // fragments in the same order, and a frame whose pictures do not overlap changes texture once
  // per texture rather than once per picture.
  //
  // Triangles of one colour whose every vertex samples uv (0, 0) of layer 0 of a texture whose
  // texel there is opaque white (the batcher's untextured quads) draw with that colour alone, in
  // runs of their own.
  const batcher::Vertex* vertices = dd.vertices.data();
  const std::size_t vertex_count = dd.vertices.size();
  std::uint32_t* indices = dd.indices.data() + first;
  const std::uint32_t triangles = (end - first) / 3;
  runs_.clear();
  run_links_.resize(triangles);
  // Only the latest kRunsPassed runs are ever joined or passed: their boxes, by run number.
  std::array<RunBoxes, kRunsPassed> boxes;
  bool moved = false;  // a triangle joined an earlier run, or was left out
  for (std::uint32_t t = 0; t < triangles;) {
    const std::uint32_t* tri = indices + std::size_t{t} * 3;
    std::uint32_t unit = 1;  // triangles taken together
    Box box = kEverywhere;
    const gfx::BindGroup* group = runs_.empty() ? &groups.slots[0] : runs_.back().group;
    Shading shading = runs_.empty() ? Shading::textured : runs_.back().shading;
    if (tri[0] < vertex_count && tri[1] < vertex_count && tri[2] < vertex_count) {
      const std::uint32_t slot = vertices[tri[0]].texture_idx;
      const bool in_table = slot < groups.slots.size();
      group = in_table ? &groups.slots[slot] : nullptr;
      Box own{kInf, kInf, -kInf, -kInf};
      bool finite = true;  // a NaN would compare clear of everything
      bool white = in_table && groups.slot_textures[slot]->white_origin;
      const std::uint32_t colour = vertices[tri[0]].color;
      auto take = [&](std::uint32_t v) {
        const batcher::Vertex& vertex = vertices[v];
        const auto& p = vertex.pos;
        finite = finite && std::isfinite(p[0]) && std::isfinite(p[1]);
        own = {std::min(own.x0, p[0]), std::min(own.y0, p[1]), std::max(own.x1, p[0]),
               std::max(own.y1, p[1])};
        white =
            white && vertex.tex_coord[0] == 0 && vertex.tex_coord[1] == 0 && vertex.layer_idx == 0;
        white = white && vertex.color == colour;
      };
      take(tri[0]);
      take(tri[1]);
      take(tri[2]);
      // The batcher's quads: (v+1, v+2, v+3) after (v, v+1, v+3), of the same texture, goes along.
      const std::uint32_t* next = tri + 3;
      if (t + 1 < triangles && next[0] == tri[1] && next[2] == tri[2] && next[1] < vertex_count &&
          vertices[next[0]].texture_idx == slot) {
        take(next[1]);
        unit = 2;
      }
      if (finite) box = {own.x0 - margin, own.y0 - margin, own.x1 + margin, own.y1 + margin};
      shading = !white                 ? Shading::textured
                : colour >> 24 == 0xFF ? Shading::opaque_colour
                                       : Shading::colour;
    }
    // Otherwise a vertex the frame does not define (stale buffer contents): the triangle keeps its
    // place and nothing passes it.
    const std::uint32_t last = t + unit - 1;
    if (unit == 2) run_links_[t] = last;
    if (!group) {
      moved = true;
      t += unit;
      continue;
    }
    std::size_t joined = runs_.size();
    for (std::size_t r = runs_.size(); r-- > 0 && runs_.size() - r <= kRunsPassed;) {
      // Slots holding the same texture (the atlas in the padding) share one group; what draws
      // without sampling needs no texture.
      if (runs_[r].shading == shading &&
          (shading != Shading::textured || runs_[r].group == group || *runs_[r].group == *group)) {
        joined = r;
        break;
      }
      if (boxes[r % kRunsPassed].touch(box)) break;
    }
    if (joined < runs_.size()) {
      Run& run = runs_[joined];
      moved = moved || joined + 1 != runs_.size();
      run_links_[run.tail] = t;
      run.tail = last;
      run.count += unit;
    } else {
      runs_.push_back(Run{group, shading, t, last, unit});
      boxes[joined % kRunsPassed].count = 0;
    }
    boxes[joined % kRunsPassed].add(box);
    t += unit;
  }
  if (!moved) {
    // The triangles keep their order: each run is a range of the batch as it stands.
    for (const Run& run : runs_)
      run_draws_.push_back(RunDraw{run.group, run.shading, first + run.head * 3, run.count * 3});
    return;
  }
  run_indices_.resize(std::size_t{triangles} * 3);
  std::uint32_t* out = run_indices_.data();
  for (const Run& run : runs_) {
    run_draws_.push_back(RunDraw{run.group, run.shading,
                                 first + std::uint32_t(out - run_indices_.data()), run.count * 3});
    for (std::uint32_t t = run.head, n = 0; n < run.count; ++n, t = run_links_[t]) {
      std::memcpy(out, indices + std::size_t{t} * 3, 3 * sizeof(std::uint32_t));
      out += 3;
    }
  }
  std::memcpy(indices, run_indices_.data(),
              static_cast<std::size_t>(out - run_indices_.data()) * sizeof(std::uint32_t));
}

void GpuRenderer::drop_unused_bind_groups() {
  std::erase_if(bind_groups_, [&](const auto& entry) {
    return entry.second.last_pass + kBindGroupFrames <= pass_;
  });
}

void GpuRenderer::encode_main_pass(gfx::CommandEncoder& encoder, batcher::FrameDrawData& dd) {
  ++pass_;
  // The target's size: the window's, unless that is more than the device draws.
  const float width = static_cast<float>(blit_texture_.width());
  const float height = static_cast<float>(blit_texture_.height());
  const float globals[2] = {width / dd.scale, height / dd.scale};
  if (!same_float(globals[0], last_globals_[0]) || !same_float(globals[1], last_globals_[1])) {
    device_.queue().write_buffer(globals_buffer_, 0, std::as_bytes(std::span(globals)));
    last_globals_[0] = globals[0];
    last_globals_[1] = globals[1];
  }
  // Where each draw binds one texture, the draws are planned first: planning reorders the
  // batches' indices before they are written.
  const std::size_t index_total = dd.indices.size();
  auto drawable = [&](const batcher::Batch& batch, std::size_t index_count) {
    auto rect = scissor_rect(batch.clip, dd.scale, width, height);
    // Ranges beyond this frame's indices would read stale buffer contents.
    if (batch.end_index <= batch.first_index || batch.end_index > index_count) rect.reset();
    return rect;
  };
  run_draws_.clear();
  std::vector<std::size_t>& batch_draws = run_batch_ends_;
  batch_draws.clear();
  if (per_draw_) {
    // A box grown by this many logical units is at least a pixel larger on every side; a scale
    // that is no number leaves no triangle clear of another.
    const float margin = dd.scale > 0 && std::isfinite(dd.scale)
                             ? 1.0f / std::min(dd.scale, 1.0f)
                             : std::numeric_limits<float>::infinity();
    for (const batcher::Batch& batch : dd.batches) {
      const CachedBindGroup& groups = bind_group_for(batch);
      if (drawable(batch, index_total))
        plan_runs(dd, groups, batch.first_index, batch.end_index, margin);
      batch_draws.push_back(run_draws_.size());
    }
  }
  bool geometry = !dd.indices.empty() && !dd.vertices.empty();
  if (geometry) {
    auto indices = index_buffer_.write(device_, dd.indices.size());
    auto vertices = indices ? vertex_buffer_.write(device_, dd.vertices.size()) : indices;
    if (!vertices) {
      // The pass still runs, so the frame shows the clear colour rather than stale pixels.
      log::error(log::target::gfx, "Frame not drawn: {}", vertices.error().message());
      geometry = false;
    } else {
      std::memcpy(indices->data(), dd.indices.data(), indices->size());
      std::memcpy(vertices->data(), dd.vertices.data(), vertices->size());
    }
  }

  auto channel = [&](int shift) {
    return static_cast<double>((dd.clear_color >> shift) & 0xFF) / 255.0;
  };
  gfx::RenderPass pass = encoder.begin_render_pass("main render pass", blit_view_,
                                                   {channel(0), channel(8), channel(16), 1});
  pass.set_viewport({0, 0, width, height, 0, 1});
  pass.set_pipeline(pipeline_);
  pass.set_bind_group(0, globals_bind_group_);
  pass.set_index_buffer_u32(index_buffer_.buffer());
  pass.set_vertex_buffer(0, vertex_buffer_.buffer());
  const std::size_t index_count = geometry ? dd.indices.size() : 0;
  last_pass_draws_ = 0;
  last_pass_colour_draws_ = 0;
  const gfx::BindGroup* bound = nullptr;
  Shading drawing = Shading::textured;
  for (std::size_t b = 0; b < dd.batches.size(); ++b) {
    const batcher::Batch& batch = dd.batches[b];
    if (!per_draw_) pass.set_bind_group(1, bind_group_for(batch).group);
    auto rect = drawable(batch, index_count);
    if (!rect) continue;
    pass.set_scissor(rect->x, rect->y, rect->width, rect->height);
    if (!per_draw_) {
      pass.draw_indexed(batch.first_index, batch.end_index - batch.first_index, 0, 0, 1);
      ++last_pass_draws_;
      continue;
    }
    for (std::size_t d = b == 0 ? 0 : batch_draws[b - 1]; d < batch_draws[b]; ++d) {
      const RunDraw& draw = run_draws_[d];
      if (draw.shading != drawing) {
        pass.set_pipeline(draw.shading == Shading::textured ? pipeline_
                          : draw.shading == Shading::colour ? colour_pipeline_
                                                            : opaque_pipeline_);
        drawing = draw.shading;
      }
      if (draw.shading != Shading::textured) {
        ++last_pass_colour_draws_;
      } else if (!bound || !(*draw.group == *bound)) {
        pass.set_bind_group(1, *draw.group);
        bound = draw.group;
      }
      pass.draw_indexed(draw.first_index, draw.index_count, 0, 0, 1);
      ++last_pass_draws_;
    }
  }
  pass.end();
  drop_unused_bind_groups();
  free_textures(dd.released);
}

Result<FrameStatus> GpuRenderer::render(std::optional<batcher::FrameDrawData> draw_data) {
  if (device_.lost()) return fail("GPU device lost");
  if (draw_data)
    for (textures::PendingUpload& upload : draw_data->uploads) apply_upload(upload);

  auto skip = [&]() {
    if (draw_data) free_textures(draw_data->released);
    device_.queue().flush();
  };
  if (surface_.lost()) {
    skip();
    return FrameStatus::surface_lost;
  }
  if (!configured_) {
    skip();
    return FrameStatus::done;
  }

  // Through shared memory the window keeps the picture last put: an unchanged one is neither
  // copied nor put again, only counted (and paced) as a frame. A resize or an exposure of the
  // window puts it again.
  if (!draw_data && shown_ && surface_.presents_through_shared_memory()) {
    surface_.present_unchanged();
    return FrameStatus::done;
  }
  gfx::AcquireResult acquired = surface_.acquire();
  switch (acquired.status) {
    case gfx::AcquireStatus::success:
    case gfx::AcquireStatus::suboptimal: break;
    case gfx::AcquireStatus::device_lost: return fail("GPU device lost");
    // No configuration brings a lost surface back.
    case gfx::AcquireStatus::lost: skip(); return FrameStatus::surface_lost;
    case gfx::AcquireStatus::outdated:
      if (auto applied = surface_.configure(device_, config_); applied) {
        if (applied->width != config_.width || applied->height != config_.height) {
          config_ = *applied;
          make_blit_texture(config_.width, config_.height);
        }
      } else if (surface_.lost()) {
        skip();
        return FrameStatus::surface_lost;
      } else {
        log::error(log::target::gfx, "{}", applied.error().message());
      }
      [[fallthrough]];
    default:
      // The window cannot take the picture now. A changed frame is still drawn offscreen, so the
      // next redraw presents it instead of the old one.
      if (!draw_data) {
        skip();
        return FrameStatus::done;
      }
      shown_ = false;
      {
        gfx::CommandEncoder encoder = device_.create_command_encoder("Render Encoder");
        encode_main_pass(encoder, *draw_data);
        device_.queue().submit(encoder.finish());
      }
      if (device_.lost()) return fail("GPU device lost");
      return FrameStatus::redraw_wanted;
  }

  gfx::CommandEncoder encoder = device_.create_command_encoder("Render Encoder");
  if (draw_data) encode_main_pass(encoder, *draw_data);
  encoder.blit_to_surface(blit_texture_, surface_, acquired.texture);
  device_.queue().submit(encoder.finish());
  surface_.present(acquired.texture);
  shown_ = true;
  if (device_.lost()) return fail("GPU device lost");
  return FrameStatus::done;
}

// ---- generated mip levels ---------------------------------------------------------------------

Result<void> generate_mipmaps(gfx::Queue& queue, const gfx::Texture& texture,
                              std::span<const std::uint8_t> bytes) {
  if (texture.format() != gfx::TextureFormat::rgba8unorm)
    fatal("generated mipmaps need an uncompressed four-channel texture");
  const std::uint32_t w = texture.width(), h = texture.height();
  const auto chains =
      textures::generate_mip_chains(bytes, w, h, texture.layers(), texture.mip_levels());
  for (std::uint32_t layer = 0; layer < chains.size(); ++layer) {
    const auto& chain = chains[layer];
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const textures::MipLevel& level = chain[i];
      auto written =
          queue.write_texture(texture, static_cast<std::uint32_t>(i + 1), {0, 0, layer}, level.rgba,
                              level.width * 4, level.height, level.width, level.height);
      if (!written) return written;
    }
  }
  return {};
}

}  // namespace ostrafel::renderer
