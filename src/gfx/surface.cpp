// Window surfaces (a Vulkan swapchain) and the headless surface, and the blit onto them.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "gfx/core.hpp"
#include "util/log.hpp"

namespace ostrafel::gfx {

namespace {
// One second: the longest vkAcquireNextImageKHR waits before acquire reports a timeout.
constexpr std::uint64_t kAcquireTimeoutNs = 1'000'000'000;

// Mesa's swapchains take this switch; the frames that none paces take it too.
bool paced() {
  const char* mode = std::getenv("MESA_VK_WSI_PRESENT_MODE");
  // Pacing is on when the variable is unset or holds any value but exactly "immediate".
  return !mode || std::string_view(mode) != "immediate";
}

// The two 32-bit BGRA layouts are the only formats the shared-memory path takes, matching the byte
// order that the X visual check expects.
bool bgra8(TextureFormat format) {
  const auto f = static_cast<VkFormat>(format);
  return f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_B8G8R8A8_SRGB;
}

// A buffer over host memory the device did not allocate: `bytes` stays mapped (and owned by the
// caller) for the buffer's life.
Result<SurfaceCore::SharedBuffer> import_host_buffer(const DeviceCore& device,
                                                     std::span<std::uint8_t> bytes) {
  VkDevice dev = device.device;
  // The same host-allocation handle type is used to create the buffer, to ask which memory types
  // can back the pointer, and to import it.
  constexpr auto kHost = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  VkExternalMemoryBufferCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
  external.handleTypes = kHost;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.pNext = &external;
  info.size = bytes.size();
  // Transfer destination only: blit_to_surface copies the rendered image into this buffer, and the
  // host side reads it out.
  info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  SurfaceCore::SharedBuffer out;
  if (VkResult r = vkCreateBuffer(dev, &info, nullptr, &out.buffer); r != VK_SUCCESS)
    return fail(fmt::format("Creating a buffer over shared memory failed (VkResult {})",
                            static_cast<int>(r)));
  VkMemoryRequirements req{};
  vkGetBufferMemoryRequirements(dev, out.buffer, &req);
  VkMemoryHostPointerPropertiesEXT pointer{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  VkResult r = vkGetMemoryHostPointerPropertiesEXT(dev, kHost, bytes.data(), &pointer);
  // These are the memory types that both suit the buffer and can back this pointer; zero means no
  // type does both.
  const std::uint32_t types = req.memoryTypeBits & pointer.memoryTypeBits;
  // The buffer's needs must also fit in the span; e.g. a 4096-byte requirement against a 4096-byte
  // segment passes, but 8192 would not.
  if (r == VK_SUCCESS && types && req.size <= bytes.size()) {
    VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
    import.handleType = kHost;
    import.pHostPointer = bytes.data();
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.pNext = &import;
    // The whole span is imported, so its size follows the alignment that configure_shared passes
    // to the segment reset from device->host_import_alignment.
    alloc.allocationSize = bytes.size();
    alloc.memoryTypeIndex = device.memory_type(
        types, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    r = vkAllocateMemory(dev, &alloc, nullptr, &out.memory);
    if (r == VK_SUCCESS) r = vkBindBufferMemory(dev, out.buffer, out.memory, 0);
  } else if (r == VK_SUCCESS) {
    // A pointer that fits no memory type of the buffer is reported as an invalid external handle,
    // so the single failure path below covers both cases.
    r = VK_ERROR_INVALID_EXTERNAL_HANDLE;
  }
  if (r != VK_SUCCESS) {
    // On failure the buffer is destroyed, and the memory is freed only if it was allocated; the
    // caller's bytes are left alone.
    vkDestroyBuffer(dev, out.buffer, nullptr);
    if (out.memory) vkFreeMemory(dev, out.memory, nullptr);
    return fail(fmt::format("Importing shared memory into the device failed (VkResult {})",
                            static_cast<int>(r)));
  }
  return out;
}

// Builds the blit pipeline only when none exists or the configured format changed, so a
// reconfigure at a new size reuses it. If building fails, the old pipeline stays.
Result<void> ensure_blit(SurfaceCore& c) {
  const auto format = static_cast<VkFormat>(c.config.format);
  if (c.blit && c.blit->format == format) return {};
  auto made = make_blit_pipeline(c.device, format);
  if (!made) return fail(made.error());
  c.blit = std::move(*made);
  return {};
}
}  // namespace

// Idles and polls the device before destroying anything, so no queued work still uses the images,
// views or rendered semaphores. It leaves swapchain null, which acquire reports as outdated.
void SurfaceCore::destroy_swapchain() {
  if (!device) return;
  VkDevice d = device->device;
  vkDeviceWaitIdle(d);
  device->poll();
  for (VkSemaphore s : rendered) vkDestroySemaphore(d, s, nullptr);
  rendered.clear();
  for (VkImageView v : image_views) vkDestroyImageView(d, v, nullptr);
  image_views.clear();
  if (swapchain) vkDestroySwapchainKHR(d, swapchain, nullptr);
  swapchain = VK_NULL_HANDLE;
  images.clear();
}

// With keep_images true, only the imported buffers go and the shared-image object, pacer and blank
// reports stay for a reconfigure. With false, all of them go and the surface falls back to the
// swapchain.
void SurfaceCore::destroy_shared(bool keep_images) {
  if (!device) return;
  VkDevice d = device->device;
  vkDeviceWaitIdle(d);
  device->poll();
  // Pending puts are settled before the buffers over their segments are destroyed.
  if (shared) shared->settle_all();
  for (const SharedBuffer& b : shared_buffers) {
    vkDestroyBuffer(d, b.buffer, nullptr);
    vkFreeMemory(d, b.memory, nullptr);
  }
  shared_buffers.clear();
  if (!keep_images) {
    shared.reset();
    pacer.reset();
    blanks.reset();
  }
}

// Resizes the shared images to the configured size, one per slot, and imports each segment as a
// device buffer. If this fails partway, configure drops the shared path and uses the swapchain.
Result<void> SurfaceCore::configure_shared() {
  destroy_shared(true);
  make_slots();
  // The slot count is the frame latency, at least 1; e.g. a latency of 2 gives 2 slots and 2
  // segments.
  const std::size_t count = slots.size();  // one image per slot
  if (auto ok = shared->reset(config.width, config.height, count,
                              static_cast<std::size_t>(device->host_import_alignment));
      !ok)
    return ok;
  for (std::size_t i = 0; i < count; ++i) {
    auto buffer = import_host_buffer(*device, shared->segment(i));
    if (!buffer) return fail(buffer.error());
    shared_buffers.push_back(*buffer);
  }
  return {};
}

void SurfaceCore::make_slots() {
  // Waiting for a slot's previous submission before reusing it keeps at most this many frames
  // queued.
  if (!slots.empty()) return;
  // At least one slot even when the latency is 0, because acquire takes the frame counter modulo
  // the slot count. Slots are made only once, so a later change of latency leaves their count as
  // it is.
  slots.resize(std::max(1u, config.desired_maximum_frame_latency));
  VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  for (auto& s : slots) vkCreateSemaphore(device->device, &sem, nullptr, &s.acquired);
}

// The swapchain and shared images go first, each after a device wait. The headless view is handed
// to deferred destruction, and the surface goes last, after the swapchain built on it.
SurfaceCore::~SurfaceCore() {
  destroy_swapchain();
  destroy_shared(false);
  if (headless_view && device)
    device->defer([v = headless_view](VkDevice d) { vkDestroyImageView(d, v, nullptr); });
  blit.reset();
  if (device)
    for (auto& s : slots) vkDestroySemaphore(device->device, s.acquired, nullptr);
  if (surface) vkDestroySurfaceKHR(instance->instance, surface, nullptr);
}

SurfaceCapabilities Surface::capabilities(const Adapter& adapter) const {
  SurfaceCapabilities caps;
  // A headless surface reports the formats it was given, opaque alpha only, and its own
  // copy_destination flag.
  if (!core_->surface) {
    caps.formats = core_->headless_formats;
    caps.alpha_modes = {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR};
    caps.copy_destination = core_->copy_destination;
    return caps;
  }
  auto pd = reinterpret_cast<VkPhysicalDevice>(adapter.physical_);
  std::uint32_t count = 0;
  // Two-call enumeration: the count first, then the fill.
  vkGetPhysicalDeviceSurfaceFormatsKHR(pd, core_->surface, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  vkGetPhysicalDeviceSurfaceFormatsKHR(pd, core_->surface, &count, formats.data());
  // Only sRGB-nonlinear formats are offered, the color space configure always creates the
  // swapchain with.
  for (const auto& f : formats)
    if (f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
      caps.formats.push_back(static_cast<TextureFormat>(f.format));
  VkSurfaceCapabilitiesKHR sc{};
  vkGetPhysicalDeviceSurfaceCapabilitiesKHR(pd, core_->surface, &sc);
  // Steps through each single bit from OPAQUE to INHERIT; e.g. a supported mask of 0b1001 lists
  // OPAQUE and INHERIT as two entries.
  for (std::uint32_t bit = 1; bit <= VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR; bit <<= 1)
    if (sc.supportedCompositeAlpha & bit) caps.alpha_modes.push_back(bit);
  // Surfaces that can't be a copy destination get a blit draw instead in blit_to_surface.
  caps.copy_destination = (sc.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) != 0;
  return caps;
}

Result<SurfaceConfiguration> Surface::configure(const Device& device,
                                                const SurfaceConfiguration& config) {
  SurfaceCore& c = *core_;
  // A zero size hands the request back and changes nothing; not even the device is recorded.
  if (config.width == 0 || config.height == 0) return config;
  c.device = device.core_;
  c.config = config;
  // A headless surface renders into a single texture of the requested size, which can be drawn
  // into, copied to and copied from.
  if (!c.surface) {
    TextureDescriptor desc;
    desc.label = "headless surface";
    desc.width = config.width;
    desc.height = config.height;
    desc.format = config.format;
    desc.usage = render_attachment | texture_copy_dst | texture_copy_src;
    Device d = device;
    auto image = d.create_texture(desc);
    if (!image) return fail(image.error());
    c.headless_image = image->core_;
    // Without copy_destination, frames arrive by a blit draw, which needs a view and the pipeline.
    // The previous view goes to deferred destruction rather than being destroyed at once.
    if (!c.copy_destination) {
      if (c.headless_view)
        c.device->defer(
            [v = c.headless_view](VkDevice dev) { vkDestroyImageView(dev, v, nullptr); });
      c.headless_view = make_view(c.device->device, c.headless_image->image,
                                  static_cast<VkFormat>(config.format));
      if (auto ok = ensure_blit(c); !ok) return fail(ok.error());
    }
    return c.config;
  }

  VkDevice dev = c.device->device;
  VkSurfaceCapabilitiesKHR sc{};
  VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c.device->physical, c.surface, &sc);
  // Surface loss is stored in lost before the error returns, so Surface::lost reports it.
  if (r == VK_ERROR_SURFACE_LOST_KHR) c.lost = true;
  if (r != VK_SUCCESS)
    return fail(
        fmt::format("Reading the surface capabilities failed (VkResult {})", static_cast<int>(r)));
  if (sc.maxImageExtent.width == 0 || sc.maxImageExtent.height == 0) return config;  // minimised
  // The size is clamped to the surface's bounds; e.g. 5000 wide against a maximum of 3840 gives
  // 3840, and the returned configuration carries the clamped size.
  c.config.width = std::clamp(config.width, sc.minImageExtent.width, sc.maxImageExtent.width);
  c.config.height = std::clamp(config.height, sc.minImageExtent.height, sc.maxImageExtent.height);
  c.copy_destination = (sc.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) != 0;

  // Shared memory is probed once per surface. It needs an X11 connection, host import support and
  // a BGRA8 format at that first configure; if the probe fails, later configurations don't try
  // again.
  if (!c.shared_probed) {
    c.shared_probed = true;
    if (c.x11 && c.device->host_import_alignment && bgra8(config.format))
      c.shared = X11SharedImages::probe(c.x11, c.x11_window);
    log::debug(log::target::gfx, "frames reach the window {}",
               c.shared ? "through memory shared with the X server" : "through the swapchain");
    // Blank reports or the refresh interval pace frames only when pacing is on.
    if (c.shared && paced()) {
      c.blanks = X11Blanks::open(c.x11, c.x11_window);
      c.pacer.emplace(c.blanks->interval(), c.blanks->reported());
      log::debug(log::target::gfx, "frames wait for {} every {} us",
                 c.blanks->reported()
                     ? fmt::format("the X server's report of a vertical blank (on its connection "
                                   "0x{:x})",
                                   c.blanks->resource_base())
                     : "the refresh interval",
                 c.blanks->interval().count() / 1000);
    }
  }
  // The shared path is kept only while the format stays BGRA8. If its setup fails, a warning is
  // logged and the swapchain is built below.
  if (c.shared && bgra8(config.format)) {
    auto ok = c.configure_shared();
    if (ok) return c.config;
    log::warn(log::target::gfx, "{}; presenting through the swapchain instead",
              ok.error().message());
  }
  // Shared images reach this point only when they can't be used, so they are dropped for good.
  if (c.shared) c.destroy_shared(false);

  // Without transfer-destination usage, frames are drawn into swapchain images, which needs the
  // blit pipeline.
  if (!c.copy_destination)
    if (auto ok = ensure_blit(c); !ok) return fail(ok.error());

  const VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                  (c.copy_destination ? VK_IMAGE_USAGE_TRANSFER_DST_BIT : 0);
  // A swapchain's images are the device's, no larger than its largest: a window beyond that
  // (another client can size it to anything) has no swapchain, and shows no new frame, until it
  // is configured at a size the device holds.
  VkImageFormatProperties most{};
  // If the format query itself fails, the size check is skipped and creation is still attempted.
  if (vkGetPhysicalDeviceImageFormatProperties(
          c.device->physical, static_cast<VkFormat>(config.format), VK_IMAGE_TYPE_2D,
          VK_IMAGE_TILING_OPTIMAL, usage, 0, &most) == VK_SUCCESS &&
      (c.config.width > most.maxExtent.width || c.config.height > most.maxExtent.height)) {
    c.destroy_swapchain();
    return c.config;
  }

  // One image more than the frame latency, within the surface's bounds; e.g. latency 2 and
  // minImageCount 3 give 3, and a maxImageCount of 0 means no upper bound.
  std::uint32_t images = std::max(sc.minImageCount, config.desired_maximum_frame_latency + 1);
  if (sc.maxImageCount) images = std::min(images, sc.maxImageCount);

  VkSwapchainKHR old = c.swapchain;
  // The old swapchain is passed as oldSwapchain to the new one, but the device is idled first so
  // none of its images are in flight.
  if (old) {
    vkDeviceWaitIdle(dev);
    c.device->poll();
  }
  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = c.surface;
  info.minImageCount = images;
  info.imageFormat = static_cast<VkFormat>(config.format);
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent = {c.config.width, c.config.height};
  info.imageArrayLayers = 1;
  info.imageUsage = usage;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = sc.currentTransform;
  info.compositeAlpha = static_cast<VkCompositeAlphaFlagBitsKHR>(config.alpha_mode);
  // FIFO is used always; it is the one present mode every Vulkan surface must support.
  info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
  info.clipped = VK_TRUE;
  info.oldSwapchain = old;
  VkSwapchainKHR created = VK_NULL_HANDLE;
  r = vkCreateSwapchainKHR(dev, &info, nullptr, &created);
  if (r == VK_ERROR_SURFACE_LOST_KHR) c.lost = true;
  // The old swapchain, its views and its semaphores go whether or not creation succeeded. After a
  // failure no swapchain remains, and acquire reports outdated until a configure succeeds.
  c.destroy_swapchain();
  if (r != VK_SUCCESS)
    return fail(fmt::format("Creating the swapchain failed (VkResult {})", static_cast<int>(r)));
  c.swapchain = created;
  std::uint32_t count = 0;
  vkGetSwapchainImagesKHR(dev, created, &count, nullptr);
  c.images.resize(count);
  vkGetSwapchainImagesKHR(dev, created, &count, c.images.data());
  VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  // Views are needed only for the blit draw; copies target the images directly.
  if (!c.copy_destination)
    for (VkImage image : c.images) c.image_views.push_back(make_view(dev, image, info.imageFormat));
  // There is one rendered semaphore per swapchain image, indexed in present by the image index.
  c.rendered.resize(count);
  for (auto& s : c.rendered) vkCreateSemaphore(dev, &sem, nullptr, &s);
  // The slots hold the acquire semaphores, so they must exist by the first configure.
  c.make_slots();
  return c.config;
}

AcquireResult Surface::acquire() {
  SurfaceCore& c = *core_;
  AcquireResult out{AcquireStatus::other_error, {}};
  // A status set by fail_next_acquire is returned once, before any real work, and a lost status
  // also marks the surface lost.
  if (c.fail_next) {
    out.status = *c.fail_next;
    c.fail_next.reset();
    if (out.status == AcquireStatus::lost) c.lost = true;
    return out;
  }
  // An unconfigured surface gives other_error.
  if (!c.device) return out;
  if (c.device->lost) {
    out.status = AcquireStatus::device_lost;
    return out;
  }
  // The headless image is always ready; its size comes from the texture, not from the
  // configuration.
  if (!c.surface) {
    if (!c.headless_image) return out;
    out.status = AcquireStatus::success;
    out.texture.present_ = true;
    out.texture.width_ = c.headless_image->desc.width;
    out.texture.height_ = c.headless_image->desc.height;
    return out;
  }
  if (c.shared) {
    // Slots rotate with the frame counter; e.g. with 2 slots, frames 0, 1, 2 use slots 0, 1, 0.
    // The slot also serves as the shared image index.
    const std::size_t slot = c.frame % c.slots.size();
    // Collects the outcome of the last put from this slot's image before the image is written
    // again.
    switch (c.shared->settle(slot)) {
      case X11SharedImages::Outcome::done: break;
      case X11SharedImages::Outcome::window_gone:
        c.lost = true;
        out.status = AcquireStatus::lost;
        return out;
      case X11SharedImages::Outcome::failed:
        // The server took the image no more: the swapchain from the next configuration on.
        log::warn(log::target::gfx, "the X server refused a shared image; using the swapchain");
        c.destroy_shared(false);
        // Outdated prompts the caller to configure again, which then builds a swapchain because
        // shared is gone.
        out.status = AcquireStatus::outdated;
        return out;
    }
    // Waits for the slot's previous submission before its segment is handed out again.
    if (!c.device->wait_for(c.slots[slot].serial)) {
      out.status = AcquireStatus::device_lost;
      return out;
    }
    ++c.frame;
    out.status = AcquireStatus::success;
    out.texture.present_ = true;
    out.texture.image_index_ = static_cast<std::uint32_t>(slot);
    out.texture.width_ = c.config.width;
    out.texture.height_ = c.config.height;
    return out;
  }
  // Having no swapchain, after a failed creation or a size beyond the device's limit, reads as
  // outdated so the caller reconfigures.
  if (!c.swapchain) {
    out.status = AcquireStatus::outdated;
    return out;
  }
  std::size_t slot = c.frame % c.slots.size();
  // The slot's previous submission must finish before its acquire semaphore is signalled again.
  if (!c.device->wait_for(c.slots[slot].serial)) {
    out.status = AcquireStatus::device_lost;
    return out;
  }
  std::uint32_t index = 0;
  VkResult r = vkAcquireNextImageKHR(c.device->device, c.swapchain, kAcquireTimeoutNs,
                                     c.slots[slot].acquired, VK_NULL_HANDLE, &index);
  c.device->note(r);
  switch (r) {
    case VK_SUCCESS:
    case VK_SUBOPTIMAL_KHR:
      out.status = r == VK_SUCCESS ? AcquireStatus::success : AcquireStatus::suboptimal;
      // The acquire semaphore and slot are kept as pending for the frame's submission; the frame
      // counter advances only on success or suboptimal.
      c.pending_acquire = c.slots[slot].acquired;
      c.pending_slot = slot;
      ++c.frame;
      out.texture.present_ = true;
      out.texture.image_index_ = index;
      out.texture.width_ = c.config.width;
      out.texture.height_ = c.config.height;
      return out;
    case VK_TIMEOUT:
    case VK_NOT_READY: out.status = AcquireStatus::timeout; return out;
    case VK_ERROR_OUT_OF_DATE_KHR: out.status = AcquireStatus::outdated; return out;
    case VK_ERROR_SURFACE_LOST_KHR:
      out.status = AcquireStatus::lost;
      c.lost = true;
      return out;
    case VK_ERROR_DEVICE_LOST: out.status = AcquireStatus::device_lost; return out;
    // Any other result stays other_error.
    default: return out;
  }
}

void Surface::present(SurfaceTexture texture) {
  SurfaceCore& c = *core_;
  // An empty texture or an unconfigured surface presents nothing and is not counted.
  if (!texture || !c.device) return;
  if (!c.surface) {
    // Kept so that presented_texture returns the headless image.
    c.presented = c.headless_image;
    ++c.presents;
    return;
  }
  if (c.shared) {
    // The device's copy must be in the shared image before the server reads it; a software
    // swapchain waits for the frame the same way.
    const std::uint32_t i = texture.image_index_;
    // The image is put only when the index is in range, the copy has finished and the device is
    // not lost; the present is counted either way.
    if (i < c.shared->count() && c.device->wait_for(c.slots[i].serial) && !c.device->lost)
      c.shared->put(i);
    ++c.presents;
    return;
  }
  VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  info.waitSemaphoreCount = 1;
  // Waits on the rendered semaphore of the acquired image; the index points at the by-value
  // parameter, which outlives the call.
  info.pWaitSemaphores = &c.rendered[texture.image_index_];
  info.swapchainCount = 1;
  info.pSwapchains = &c.swapchain;
  info.pImageIndices = &texture.image_index_;
  VkResult r = vkQueuePresentKHR(c.device->queue, &info);
  c.device->note(r);
  // Counted whatever vkQueuePresentKHR returned.
  ++c.presents;
}

// Only the shared path counts a frame that leaves the window's contents as they are; with a
// swapchain nothing happens.
void Surface::present_unchanged() {
  SurfaceCore& c = *core_;
  if (!c.shared) return;
  ++c.presents;
}

Texture Surface::presented_texture() const {
  Texture t;
  t.core_ = core_->presented;
  return t;
}

std::uint64_t Surface::present_count() const { return core_->presents; }

// Only the next acquire takes this status, and then clears it.
void Surface::fail_next_acquire(AcquireStatus status) { core_->fail_next = status; }

bool Surface::lost() const { return core_->lost; }

// Must run before the first configure with a nonzero size, since that is when shared memory is
// probed.
void Surface::use_x11_window(void* xcb_connection, std::uint32_t window) {
  core_->x11 = static_cast<xcb_connection_t*>(xcb_connection);
  core_->x11_window = window;
}

bool Surface::presents_through_shared_memory() const { return core_->shared != nullptr; }

// With a pacer, this marks the start of the frame and, when blanks are reported, asks for the next
// vertical blank, which next_frame then looks for.
void Surface::frame_begins() {
  SurfaceCore& c = *core_;
  if (!c.pacer) return;
  c.pacer->frame_begun(std::chrono::steady_clock::now());
  if (c.pacer->blanks_reported()) c.blanks->ask();
}

// Without a pacer, returns a default NextFrame. Otherwise a seen blank or a dropped report
// connection updates the pacer first. It then returns the next frame time and the descriptor to
// poll, or -1 when not waiting for a blank.
NextFrame Surface::next_frame() {
  SurfaceCore& c = *core_;
  if (!c.pacer) return {};
  if (c.pacer->waits_for_blank()) {
    if (c.blanks->seen()) {
      c.pacer->blank_seen();
    } else if (!c.blanks->reported()) {
      // A connection the server dropped reports nothing more, and its descriptor stays readable.
      log::info(log::target::gfx,
                "the X server closed the connection of the vertical blank reports; frames keep "
                "the refresh interval of {} us",
                c.blanks->interval().count() / 1000);
      c.pacer->reports_lost();
    }
  }
  return {c.pacer->next_frame_at(), c.pacer->waits_for_blank() ? c.blanks->descriptor() : -1};
}

// Records a copy of source into the target by one of three routes: into the shared buffer, by a
// blit draw when the surface can't be a copy destination, or by a plain image copy.
void CommandEncoder::blit_to_surface(const Texture& source, Surface& surface,
                                     const SurfaceTexture& target) {
  auto cb = reinterpret_cast<VkCommandBuffer>(buffer_.cb_);
  SurfaceCore& c = *surface.core_;
  TextureCore& src = *source.core_;
  // The command buffer records the source, the surface and the targeted image index.
  buffer_.keep_.push_back(source.core_);
  buffer_.surface_ = surface.core_;
  buffer_.surface_image_ = target.image_index_;
  if (c.shared) {
    // An index with no imported buffer records nothing.
    if (target.image_index_ >= c.shared_buffers.size()) return;
    // The source moves to transfer-source layout for the copy and back to its resting layout
    // afterwards; both steps are skipped when it already rests there.
    if (src.resting != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
      transition(cb, src, src.resting, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region{};
    // Buffer rows are the target's width; e.g. a 100-wide source into a 128-wide target with
    // 4-byte pixels writes the first 400 bytes of each 512-byte row.
    region.bufferRowLength = target.width_;
    region.imageSubresource = {src.aspect, 0, 0, 1};
    region.imageExtent = {std::min(src.desc.width, target.width_),
                          std::min(src.desc.height, target.height_), 1};
    vkCmdCopyImageToBuffer(cb, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                           c.shared_buffers[target.image_index_].buffer, 1, &region);
    // Made visible to the host, where the X server reads it once the frame has finished.
    memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    if (src.resting != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
      transition(cb, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, src.resting);
    return;
  }
  if (!c.copy_destination) {
    // Only the overlap of the two sizes is drawn; e.g. 1920x1080 into 1280x720 gives 1280x720.
    const std::uint32_t w = std::min(src.desc.width, target.width_);
    const std::uint32_t h = std::min(src.desc.height, target.height_);
    if (c.surface) {
      // Swapchain images start from undefined, so their old contents are dropped, and end ready to
      // present.
      record_blit_draw(cb, *c.blit, source.core_, c.images[target.image_index_],
                       c.image_views[target.image_index_], w, h, VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    } else {
      // The headless image keeps its resting layout before and after the draw.
      record_blit_draw(cb, *c.blit, source.core_, c.headless_image->image, c.headless_view, w, h,
                       c.headless_image->resting, c.headless_image->resting);
      buffer_.keep_.push_back(c.headless_image);
    }
    return;
  }
  // As with the draw, only the overlap of the two sizes is copied.
  const std::uint32_t w = std::min(src.desc.width, target.width_);
  const std::uint32_t h = std::min(src.desc.height, target.height_);
  VkImageCopy copy{};
  copy.srcSubresource = {src.aspect, 0, 0, 1};
  copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.extent = {w, h, 1};

  VkImage dst_image;
  VkImageLayout dst_from, dst_to;
  if (c.surface) {
    dst_image = c.images[target.image_index_];
    // With undefined as the old layout, the driver may drop the previous contents; only the copied
    // region is defined afterwards.
    dst_from = VK_IMAGE_LAYOUT_UNDEFINED;
    dst_to = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  } else {
    dst_image = c.headless_image->image;
    dst_from = c.headless_image->resting;
    dst_to = c.headless_image->resting;
    buffer_.keep_.push_back(c.headless_image);
  }
  if (src.resting != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
    transition(cb, src, src.resting, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  // The destination moves to transfer-destination layout, takes the copy, then moves to its final
  // layout: present source for a swapchain image, its resting layout for the headless one.
  transition_image(cb, dst_image, VK_IMAGE_ASPECT_COLOR_BIT, dst_from,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  vkCmdCopyImage(cb, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst_image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  transition_image(cb, dst_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   dst_to);
  if (src.resting != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
    transition(cb, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, src.resting);
}

}  // namespace ostrafel::gfx
