// The GPU layer's internal records behind the public handles. Layout rule: every texture rests
// in one layout between command buffers (shader-read for sampled textures, transfer-source
// otherwise); a command buffer that moves it elsewhere moves it back before it ends.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "gfx/gfx.hpp"
#include "gfx/vk.hpp"
#include "gfx/frame_pacer.hpp"
#include "gfx/x11_shm.hpp"

namespace ostrafel::gfx {

struct InstanceCore {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  std::function<void(std::string_view)> on_validation_message;
  ~InstanceCore();
};

struct StagingChunk {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint8_t* mapped = nullptr;
  VkDeviceSize size = 0;
  VkDeviceSize used = 0;
};

struct StagingSlice {
  StagingChunk* chunk = nullptr;
  VkDeviceSize offset = 0;
  std::uint8_t* data = nullptr;
};

struct InFlight {
  std::uint64_t serial = 0;
  VkFence fence = VK_NULL_HANDLE;
  std::vector<VkCommandBuffer> command_buffers;
  std::vector<std::unique_ptr<StagingChunk>> chunks;
  std::vector<std::shared_ptr<void>> keep;
};

struct DeviceCore {
  std::shared_ptr<InstanceCore> instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  AdapterInfo adapter;
  bool non_uniform = false;
  bool lost = false;
  double submit_seconds = 0;  // thread CPU time spent inside vkQueueSubmit
  // Non-zero on a CPU device that imports host memory (VK_EXT_external_memory_host): the
  // alignment of the pointers and sizes it takes.
  VkDeviceSize host_import_alignment = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  VkCommandPool pool = VK_NULL_HANDLE;

  // Serial of the submission now being assembled; everything up to `completed` has finished.
  std::uint64_t next_serial = 1;
  std::uint64_t completed = 0;
  std::deque<InFlight> in_flight;
  std::vector<VkFence> free_fences;
  std::vector<VkCommandBuffer> free_command_buffers;
  std::deque<std::pair<std::uint64_t, std::function<void(VkDevice)>>> graveyard;

  // Queued writes, recorded into one command buffer that goes ahead of the next submission.
  VkCommandBuffer upload = VK_NULL_HANDLE;
  std::vector<std::unique_ptr<StagingChunk>> pending_chunks;
  std::vector<std::unique_ptr<StagingChunk>> free_chunks;
  VkDeviceSize free_chunk_bytes = 0;
  std::size_t descriptor_pools = 0;                     // alive, over every layout
  std::vector<std::shared_ptr<TextureCore>> uploading;  // in transfer-destination layout
  std::vector<std::shared_ptr<void>> upload_keep;       // staging buffers the writes read

  ~DeviceCore();

  // Destroys `fn`'s object once the submission being assembled now has finished.
  void defer(std::function<void(VkDevice)> fn);
  void poll();
  bool wait_for(std::uint64_t serial);
  void note(VkResult r);
  VkCommandBuffer begin_command_buffer();
  VkCommandBuffer upload_buffer();
  StagingSlice stage(VkDeviceSize size, VkDeviceSize align);
  // Keeps a chunk the device has finished with for later writes, or frees it beyond the bound.
  void recycle_chunk(std::unique_ptr<StagingChunk> chunk);
  // Host-visible, coherent and mapped; null when the device gives no such memory. Touches only
  // the device handle and the memory properties, so any thread may call it.
  std::unique_ptr<StagingChunk> host_buffer(VkDeviceSize size, VkBufferUsageFlags usage) const;
  void free_host_buffer(const StagingChunk& chunk) const;
  std::uint32_t memory_type(std::uint32_t bits, VkMemoryPropertyFlags want) const;
  // Device-local memory for a buffer or image of these requirements; on failure out is null and
  // the result says why.
  VkResult device_local_memory(const VkMemoryRequirements& req, VkDeviceMemory& out) const;
  // Submits the queued writes, then `cb` (when given), signalling and waiting on the semaphores.
  std::uint64_t submit(VkCommandBuffer cb, std::vector<std::shared_ptr<void>> keep,
                       VkSemaphore wait, VkSemaphore signal);
};

// Staging buffers for writes prepared on other threads. The pool keeps its device alive, so
// every buffer is freed before the device goes.
struct StagingPoolCore {
  std::shared_ptr<DeviceCore> device;
  std::uint64_t kept_limit = 0;
  std::mutex mutex;
  std::vector<std::unique_ptr<StagingChunk>> free;  // oldest first
  std::uint64_t in_use = 0;
  std::uint64_t kept = 0;

  // Memory beyond the bound is freed by the thread that gives it back, once out of the lock.
  void give_back(std::unique_ptr<StagingChunk> chunk);
  // Moves the oldest kept buffers beyond the bound into `surplus`; under the lock.
  void trim(std::vector<std::unique_ptr<StagingChunk>>& surplus);
  ~StagingPoolCore();
};

struct StagingBufferCore {
  std::shared_ptr<StagingPoolCore> pool;
  std::unique_ptr<StagingChunk> chunk;
  std::uint64_t size = 0;  // what was asked for; the chunk may be larger
  ~StagingBufferCore();
};

struct BufferCore {
  std::shared_ptr<DeviceCore> device;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  ~BufferCore();
};

struct TextureCore {
  std::shared_ptr<DeviceCore> device;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;  // null for swapchain-owned images
  TextureDescriptor desc;
  VkImageLayout resting = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  ~TextureCore();
};

struct ViewCore {
  std::shared_ptr<TextureCore> texture;
  VkImageView view = VK_NULL_HANDLE;
  ~ViewCore();
};

struct SamplerCore {
  std::shared_ptr<DeviceCore> device;
  VkSampler sampler = VK_NULL_HANDLE;
  ~SamplerCore();
};

struct DescriptorPoolRecord {
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::uint32_t sets = 0;  // allocated and not yet freed back
};

struct LayoutCore {
  std::shared_ptr<DeviceCore> device;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  std::vector<BindGroupLayoutEntry> entries;
  // Shared by every bind group of the layout; a dropped group's set goes back to its pool once
  // the device is done with it, so a stream of short-lived groups reuses the same few pools.
  std::vector<std::shared_ptr<DescriptorPoolRecord>> pools;
  ~LayoutCore();
  // A pool with room for one more set.
  std::shared_ptr<DescriptorPoolRecord> pool_with_room();
};

struct BindGroupCore {
  std::shared_ptr<DeviceCore> device;
  std::shared_ptr<LayoutCore> layout;  // destroys the pool only after this group's set is freed
  std::shared_ptr<DescriptorPoolRecord> pool;
  VkDescriptorSet set = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<void>> keep;  // views, samplers, buffers it refers to
  ~BindGroupCore();
};

struct PipelineCore {
  std::shared_ptr<DeviceCore> device;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  ~PipelineCore();
};

// The blitter's draw path: a full-target triangle that fetches the source texel under each pixel,
// for surfaces whose images cannot be copy destinations.
struct BlitPipeline {
  std::shared_ptr<DeviceCore> device;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  // The source last drawn from, its view and the descriptor set that names it.
  std::shared_ptr<TextureCore> source;
  VkImageView source_view = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  ~BlitPipeline();
};

Result<std::unique_ptr<BlitPipeline>> make_blit_pipeline(std::shared_ptr<DeviceCore> device,
                                                         VkFormat format);
// Records the draw of `source` onto `target` (an image view of `target_image`, w x h), moving the
// target from `from` to `to` around it.
void record_blit_draw(VkCommandBuffer cb, BlitPipeline& blit,
                      const std::shared_ptr<TextureCore>& source, VkImage target_image,
                      VkImageView target, std::uint32_t w, std::uint32_t h, VkImageLayout from,
                      VkImageLayout to);
VkImageView make_view(VkDevice device, VkImage image, VkFormat format);

struct SurfaceCore {
  std::shared_ptr<InstanceCore> instance;
  VkSurfaceKHR surface = VK_NULL_HANDLE;  // null for a headless surface
  std::vector<TextureFormat> headless_formats;
  std::shared_ptr<DeviceCore> device;
  SurfaceConfiguration config;
  bool copy_destination = true;
  std::unique_ptr<BlitPipeline> blit;  // only when copies are not possible
  std::vector<VkImageView> image_views;
  VkImageView headless_view = VK_NULL_HANDLE;

  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  std::vector<VkImage> images;
  std::vector<VkSemaphore> rendered;  // per image: the submission that wrote it has finished
  struct Slot {
    VkSemaphore acquired = VK_NULL_HANDLE;
    std::uint64_t serial = 0;  // the submission that waited on `acquired`
  };
  std::vector<Slot> slots;
  std::size_t frame = 0;
  VkSemaphore pending_acquire = VK_NULL_HANDLE;
  std::size_t pending_slot = 0;

  std::shared_ptr<TextureCore> headless_image;
  std::shared_ptr<TextureCore> presented;
  std::uint64_t presents = 0;
  std::optional<AcquireStatus> fail_next;
  // The window system took the surface away (its window destroyed); no configuration brings it
  // back.
  bool lost = false;

  // The X11 window behind the surface, when known. On a CPU device its frames go into the
  // window through memory shared with the server (`shared`, one image per slot, each imported
  // into a buffer the device copies into) instead of a swapchain, whose present sends every byte
  // over the socket.
  xcb_connection_t* x11 = nullptr;
  std::uint32_t x11_window = 0;
  bool shared_probed = false;
  std::unique_ptr<X11SharedImages> shared;
  struct SharedBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
  };
  std::vector<SharedBuffer> shared_buffers;
  // Frames through shared memory wait for the display as a FIFO swapchain's do, unless
  // MESA_VK_WSI_PRESENT_MODE=immediate (Mesa's switch for its own swapchains) turns that off.
  std::unique_ptr<X11Blanks> blanks;
  std::optional<FramePacer> pacer;

  void destroy_swapchain();
  // Device idle first: frees the imported buffers, then (unless `keep_images`) the shared images.
  void destroy_shared(bool keep_images);
  Result<void> configure_shared();
  void make_slots();
  ~SurfaceCore();
};

// A pipeline barrier that moves a whole image between layouts, ordered against all earlier and
// later work.
void transition(VkCommandBuffer cb, const TextureCore& texture, VkImageLayout from,
                VkImageLayout to);
void transition_image(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect,
                      VkImageLayout from, VkImageLayout to);
void full_barrier(VkCommandBuffer cb);
void memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                    VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access);

// A shader module of `code`; null when the device refuses it.
VkShaderModule create_shader_module(VkDevice device, std::span<const std::uint32_t> code);
// The one pipeline shape drawn here: triangle lists rendered dynamically onto one colour target of
// `format`, viewport and scissor set per draw, no culling, one sample. The rest comes from the
// caller.
VkResult create_graphics_pipeline(VkDevice device, VkShaderModule vertex, const char* vertex_entry,
                                  VkShaderModule fragment, const char* fragment_entry,
                                  const VkPipelineVertexInputStateCreateInfo& vertex_input,
                                  const VkPipelineColorBlendAttachmentState& attachment,
                                  VkFormat format, VkPipelineLayout layout, VkPipeline* pipeline);

}  // namespace ostrafel::gfx
