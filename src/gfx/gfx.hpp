// Room src/gfx: the GPU layer, the only room that includes Vulkan headers. Stands on util.
//
// The GPU layer: a thin set of objects in the WebGPU model (instance, adapter, device, queue,
// surface, buffers, textures, samplers, bind groups, pipeline, command encoder) over Vulkan, with
// the loader opened at run time. It offers only what the renderer uses. Nothing outside src/gfx
// includes Vulkan headers; handles cross this header as opaque numbers.
//
// Objects are reference-counted handles. Dropping the last handle of a resource queues its
// destruction until every submission that may still use it has finished on the device.
// All calls belong to one thread (the main thread), except those of StagingPool and
// StagingBuffer, which any thread may make.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/adapter_check.hpp"
#include "gfx/format.hpp"
#include "util/error.hpp"

namespace ostrafel::gfx {

struct InstanceCore;
struct DeviceCore;
struct SurfaceCore;
struct BufferCore;
struct TextureCore;
struct ViewCore;
struct SamplerCore;
struct LayoutCore;
struct BindGroupCore;
struct PipelineCore;
struct StagingPoolCore;
struct StagingBufferCore;

// ---- instance and adapter ---------------------------------------------------------------------

struct InstanceOptions {
  // Enables the Khronos validation layer; every message it reports goes to on_validation_message
  // (or, without one, to the error log).
  bool validation = false;
  std::function<void(std::string_view)> on_validation_message;
  // Instance extensions a window system needs for its surfaces (e.g. GLFW's list).
  std::vector<std::string> extensions;
};

struct AdapterInfo {
  std::string name;
  AdapterFeatures features;
  AdapterLimits limits;
};

class Surface;
class Device;

class Adapter {
 public:
  const AdapterInfo& info() const { return info_; }
  // The device with the features the renderer uses switched on (those the adapter has).
  Result<Device> request_device() const;

 private:
  friend class Instance;
  friend class Surface;
  std::shared_ptr<InstanceCore> instance_;
  std::uintptr_t physical_ = 0;
  std::uint32_t queue_family_ = 0;
  AdapterInfo info_;
};

class Instance {
 public:
  static Result<Instance> create(const InstanceOptions& options);
  // The VkInstance, for window systems that create surfaces themselves (glfwCreateWindowSurface).
  void* raw_handle() const;
  // Takes over a VkSurfaceKHR made for this instance.
  Surface surface_from_raw(std::uint64_t vk_surface) const;
  // A surface without a window: a single offscreen image that acquire hands out and present
  // keeps. For tests and tools; `formats` is what its capabilities report, and without
  // `copy_destination` the blitter draws onto it as onto a surface that refuses copies.
  Surface headless_surface(std::vector<TextureFormat> formats, bool copy_destination = true) const;
  // The first adapter with a graphics queue (that can present to `surface`, when given).
  Result<Adapter> request_adapter(const Surface* surface) const;

 private:
  std::shared_ptr<InstanceCore> core_;
};

// ---- buffers, textures, samplers, bind groups, pipelines --------------------------------------

enum BufferUsage : std::uint32_t {
  buffer_copy_src = 1,
  buffer_copy_dst = 2,
  buffer_vertex = 4,
  buffer_index = 8,
  buffer_uniform = 16,
};

enum TextureUsage : std::uint32_t {
  texture_copy_src = 1,
  texture_copy_dst = 2,
  texture_binding = 4,
  render_attachment = 8,
};

class Buffer {
 public:
  Buffer() = default;
  std::uint64_t size() const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class Device;
  friend class Queue;
  friend class RenderPass;
  friend class CommandEncoder;
  friend class Surface;
  std::shared_ptr<BufferCore> core_;
};

struct TextureDescriptor {
  std::string label;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t layers = 1;
  std::uint32_t mip_levels = 1;
  TextureFormat format = TextureFormat::rgba8unorm;
  std::uint32_t usage = 0;  // TextureUsage bits
  std::vector<TextureFormat> view_formats;
};

class TextureView {
 public:
  TextureView() = default;
  explicit operator bool() const { return core_ != nullptr; }
  bool operator==(const TextureView& other) const { return core_ == other.core_; }

 private:
  friend class Device;
  friend class Texture;
  friend class CommandEncoder;
  friend class Surface;
  std::shared_ptr<ViewCore> core_;
};

class Texture {
 public:
  Texture() = default;
  explicit operator bool() const { return core_ != nullptr; }
  std::uint32_t width() const;
  std::uint32_t height() const;
  std::uint32_t layers() const;
  std::uint32_t mip_levels() const;
  TextureFormat format() const;
  // All levels and layers in the texture's own format; `array` picks the 2D-array dimension.
  TextureView create_view(bool array) const;

 private:
  friend class Device;
  friend class Queue;
  friend class CommandEncoder;
  friend class Surface;
  std::shared_ptr<TextureCore> core_;
};

enum class FilterMode : std::uint8_t { nearest, linear };
enum class AddressMode : std::uint8_t { clamp_to_edge, repeat };

struct SamplerDescriptor {
  std::string label;
  AddressMode address_u = AddressMode::clamp_to_edge;
  AddressMode address_v = AddressMode::clamp_to_edge;
  AddressMode address_w = AddressMode::clamp_to_edge;
  FilterMode mag_filter = FilterMode::nearest;
  FilterMode min_filter = FilterMode::nearest;
  FilterMode mipmap_filter = FilterMode::nearest;
  float lod_min = 0.0f;
  float lod_max = 32.0f;
};

class Sampler {
 public:
  Sampler() = default;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class Device;
  friend class CommandEncoder;
  friend class Surface;
  std::shared_ptr<SamplerCore> core_;
};

enum ShaderStage : std::uint32_t { stage_vertex = 1, stage_fragment = 2 };

enum class BindingType : std::uint8_t { uniform_buffer, texture_2d_array, filtering_sampler };

struct BindGroupLayoutEntry {
  std::uint32_t binding = 0;
  std::uint32_t visibility = 0;  // ShaderStage bits
  BindingType type = BindingType::uniform_buffer;
  std::uint32_t count = 1;
  std::uint64_t min_binding_size = 0;
};

class BindGroupLayout {
 public:
  BindGroupLayout() = default;

 private:
  friend class Device;
  std::shared_ptr<LayoutCore> core_;
};

struct BindGroupEntry {
  std::uint32_t binding = 0;
  Buffer buffer;  // uniform_buffer: the whole buffer
  std::vector<TextureView> views;
  std::vector<Sampler> samplers;
};

class BindGroup {
 public:
  BindGroup() = default;
  explicit operator bool() const { return core_ != nullptr; }
  bool operator==(const BindGroup& other) const { return core_ == other.core_; }

 private:
  friend class Device;
  friend class RenderPass;
  std::shared_ptr<BindGroupCore> core_;
};

enum class VertexFormat : std::uint8_t { float32x2, uint32 };

struct VertexAttribute {
  VertexFormat format;
  std::uint64_t offset;
  std::uint32_t location;
};

struct BlendComponent {
  enum class Factor : std::uint8_t { zero, one, src_alpha, one_minus_src_alpha };
  Factor src = Factor::one;
  Factor dst = Factor::zero;
};

struct RenderPipelineDescriptor {
  std::string label;
  std::string layout_label;
  std::string shader_label;
  std::vector<BindGroupLayout> layouts;  // group 0, 1, ...
  std::span<const std::uint32_t> vertex_spirv;
  std::string vertex_entry = "main";
  std::span<const std::uint32_t> fragment_spirv;
  std::string fragment_entry = "main";
  std::uint64_t vertex_stride = 0;
  std::vector<VertexAttribute> attributes;
  TextureFormat target_format = TextureFormat::bgra8unorm;
  std::optional<std::pair<BlendComponent, BlendComponent>> blend;  // colour, alpha
};

class RenderPipeline {
 public:
  RenderPipeline() = default;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class Device;
  friend class RenderPass;
  std::shared_ptr<PipelineCore> core_;
};

// ---- staging memory filled off the main thread ------------------------------------------------

// Host memory the device copies from, mapped for its whole life, so that a worker thread can
// write an upload's bytes and the main thread only records the copy. Dropping the last handle
// gives the memory back to its pool once no submission uses it any more.
class StagingBuffer {
 public:
  StagingBuffer() = default;
  explicit operator bool() const { return core_ != nullptr; }
  std::span<std::uint8_t> bytes() const;

 private:
  friend class StagingPool;
  friend class Queue;
  std::shared_ptr<StagingBufferCore> core_;
};

// Hands out staging buffers on any thread. Buffers given back are kept for reuse up to a bound on
// their total size, so a stream of large uploads does not map fresh memory for each one; what a
// buffer given back brings beyond the bound (the oldest kept first) is freed at once, so one
// large upload leaves no more than the bound held.
class StagingPool {
 public:
  StagingPool() = default;
  explicit operator bool() const { return core_ != nullptr; }
  // A buffer of at least `size` bytes; fails when the device cannot give one.
  Result<StagingBuffer> acquire(std::uint64_t size) const;
  // Bytes of buffers handed out and not yet back, and of those kept for reuse.
  std::uint64_t bytes_in_use() const;
  std::uint64_t bytes_kept() const;
  // Whether the buffer came from this pool (and so belongs to its device).
  bool owns(const StagingBuffer& buffer) const;

 private:
  friend class Device;
  std::shared_ptr<StagingPoolCore> core_;
};

// ---- surface ------------------------------------------------------------------------------------

struct SurfaceCapabilities {
  std::vector<TextureFormat> formats;
  std::vector<std::uint32_t> alpha_modes;  // composite-alpha bits, in the device's order
  bool copy_destination = false;           // surface images accept a copy (else a blit draw)
};

struct SurfaceConfiguration {
  TextureFormat format = TextureFormat::bgra8unorm;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t desired_maximum_frame_latency = 2;
  std::uint32_t alpha_mode = 1;
};

enum class AcquireStatus : std::uint8_t {
  success,
  suboptimal,
  timeout,
  occluded,
  outdated,
  lost,
  device_lost,
  other_error,
};

class SurfaceTexture {
 public:
  explicit operator bool() const { return present_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  friend class Surface;
  friend class CommandEncoder;
  friend class Queue;
  bool present_ = false;
  std::uint32_t image_index_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
};

// When the next frame may begin and, while it may not, a descriptor that turns readable with news
// that may let it sooner (-1 for none).
struct NextFrame {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::min();
  int wake = -1;
};

struct AcquireResult {
  AcquireStatus status;
  SurfaceTexture texture;
};

class Surface {
 public:
  Surface() = default;
  explicit operator bool() const { return core_ != nullptr; }
  SurfaceCapabilities capabilities(const Adapter& adapter) const;
  // Creates (or re-creates) the swapchain. A zero-sized configuration is refused silently.
  // Returns the configuration in effect, whose size the surface may have clamped.
  Result<SurfaceConfiguration> configure(const Device& device, const SurfaceConfiguration& config);
  AcquireResult acquire();
  // An acquire or a configuration found the surface lost (VK_ERROR_SURFACE_LOST_KHR): it is gone
  // for good.
  bool lost() const;
  // Queues the surface texture for display; it must have been written by a submitted encoder.
  void present(SurfaceTexture texture);
  // Through shared memory: a frame that leaves the window showing what it shows, counted and
  // paced as a present.
  void present_unchanged();
  // The X11 window the surface shows (an xcb_connection_t* and the window's id). On a CPU device
  // its frames then go into the window through MIT-SHM, where the server shares memory with this
  // process, instead of through the swapchain. Before the first configuration.
  void use_x11_window(void* xcb_connection, std::uint32_t window);
  // Whether the configuration chose that path.
  bool presents_through_shared_memory() const;
  // A swapchain's present waits for the display itself (FIFO); frames through shared memory are
  // held here to one a refresh, counted from the moment each begins (frame_begins, before the
  // frame's work).
  NextFrame next_frame();
  void frame_begins();

  // Headless surfaces only: the image last presented, and a status that the next acquire
  // reports instead of succeeding (so tests can drive the failure paths).
  Texture presented_texture() const;
  std::uint64_t present_count() const;
  void fail_next_acquire(AcquireStatus status);

 private:
  friend class Instance;
  friend class Adapter;
  friend class CommandEncoder;
  friend class Queue;
  std::shared_ptr<SurfaceCore> core_;
};

// ---- encoding and the queue --------------------------------------------------------------------

struct Viewport {
  float x, y, width, height, min_depth, max_depth;
};

class RenderPass {
 public:
  void set_viewport(const Viewport& v);
  void set_scissor(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
  void set_pipeline(const RenderPipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  void set_index_buffer_u32(const Buffer& buffer);
  void set_vertex_buffer(std::uint32_t slot, const Buffer& buffer);
  void draw_indexed(std::uint32_t first_index, std::uint32_t index_count, std::int32_t base_vertex,
                    std::uint32_t first_instance, std::uint32_t instance_count);
  void end();
  ~RenderPass();

 private:
  friend class CommandEncoder;
  RenderPass(DeviceCore* core, std::uintptr_t cb, std::shared_ptr<TextureCore> target);
  DeviceCore* core_;
  std::uintptr_t cb_;
  std::shared_ptr<TextureCore> target_;
  std::shared_ptr<PipelineCore> pipeline_;
  bool ended_ = false;
};

class CommandBuffer {
 private:
  friend class CommandEncoder;
  friend class Queue;
  std::shared_ptr<DeviceCore> core_;
  std::uintptr_t cb_ = 0;
  std::shared_ptr<SurfaceCore> surface_;
  std::optional<std::uint32_t> surface_image_;
  std::vector<std::shared_ptr<void>> keep_;
};

struct Color {
  double r, g, b, a;
};

class CommandEncoder {
 public:
  ~CommandEncoder();
  CommandEncoder(CommandEncoder&&) noexcept;
  CommandEncoder& operator=(CommandEncoder&&) = delete;
  // One colour attachment, cleared at the start and stored at the end.
  RenderPass begin_render_pass(std::string_view label, const TextureView& target, Color clear);
  // The blitter: copies `source` onto the surface texture of the same size, with a copy where
  // the surface allows it and a full-target draw otherwise.
  void blit_to_surface(const Texture& source, Surface& surface, const SurfaceTexture& target);
  CommandBuffer finish();

 private:
  friend class Device;
  explicit CommandEncoder(std::shared_ptr<DeviceCore> core, std::uintptr_t cb);
  CommandBuffer buffer_;
};

struct Origin3d {
  std::uint32_t x = 0, y = 0, layer = 0;
};

class Queue {
 public:
  // Copies reach the GPU before the next submitted command buffer, in call order.
  void write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data);
  // A writable staging range whose bytes are copied into the buffer at the next submit;
  // empty when no staging memory could be had.
  std::span<std::byte> write_buffer_with(const Buffer& buffer, std::uint64_t offset,
                                         std::uint64_t size);
  // Writes one mip level of one array layer (or a rectangle of it). `data` holds rows of
  // `bytes_per_row` bytes, `rows` block rows. Fails when no staging memory can be had for it.
  Result<void> write_texture(const Texture& texture, std::uint32_t mip_level, Origin3d origin,
                             std::span<const std::uint8_t> data, std::uint32_t bytes_per_row,
                             std::uint32_t rows, std::uint32_t width, std::uint32_t height);
  // The same from bytes already in a staging buffer, starting `offset` bytes in: nothing is
  // copied now, and the buffer stays alive until the copy has run. Fails when the rows do not lie
  // inside the buffer or the offset is not a whole number of blocks (and of 4 bytes) in.
  Result<void> write_texture_from(const Texture& texture, std::uint32_t mip_level, Origin3d origin,
                                  const StagingBuffer& source, std::uint64_t offset,
                                  std::uint32_t bytes_per_row, std::uint32_t rows,
                                  std::uint32_t width, std::uint32_t height);
  void submit(CommandBuffer buffer);
  // Sends queued writes without a command buffer of the caller.
  void flush();
  // Blocks until the device has finished all submitted work.
  Result<void> wait_idle();
  // Reads one level of one layer back, tightly packed (for tests and screenshots).
  Result<std::vector<std::uint8_t>> read_texture(const Texture& texture, std::uint32_t mip_level,
                                                 std::uint32_t layer);

 private:
  friend class Device;
  friend class Adapter;
  DeviceCore* core_ = nullptr;
};

class Device {
 public:
  Device() = default;
  explicit operator bool() const { return core_ != nullptr; }
  Queue& queue() { return queue_; }
  const AdapterInfo& adapter() const;
  // Whether shaders may index the texture and sampler arrays with a non-uniform value.
  bool non_uniform_indexing() const;
  // Set once the device reported loss; every later submit is dropped.
  bool lost() const;
  // Thread CPU time spent inside the driver's submit so far. On a software device (lavapipe)
  // that is where the device's own work runs, on the caller's thread.
  double submit_cpu_seconds() const;
  // Descriptor pools alive, which the bind groups of every layout share.
  std::size_t descriptor_pool_count() const;
  // Bytes of the queue's own staging memory (for writes from caller's bytes) kept for reuse.
  std::uint64_t staging_bytes_kept() const;

  // Fails for a size beyond the device's limits and when the device cannot give the memory.
  Result<Buffer> create_buffer(std::string_view label, std::uint64_t size, std::uint32_t usage,
                               std::span<const std::byte> contents = {});
  // Fails, leaving the device as it was, for a shape beyond the device's or the format's limits
  // and when the device cannot give the memory.
  Result<Texture> create_texture(const TextureDescriptor& desc);
  Sampler create_sampler(const SamplerDescriptor& desc);
  BindGroupLayout create_bind_group_layout(std::string_view label,
                                           std::vector<BindGroupLayoutEntry> entries);
  BindGroup create_bind_group(std::string_view label, const BindGroupLayout& layout,
                              std::vector<BindGroupEntry> entries);
  Result<RenderPipeline> create_render_pipeline(const RenderPipelineDescriptor& desc);
  CommandEncoder create_command_encoder(std::string_view label);
  // A pool that keeps up to `kept_bytes` of given-back buffers for reuse.
  StagingPool create_staging_pool(std::uint64_t kept_bytes);

 private:
  friend class Adapter;
  friend class Surface;
  std::shared_ptr<DeviceCore> core_;
  Queue queue_;
};

}  // namespace ostrafel::gfx
