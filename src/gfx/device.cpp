// Instance, adapter, device, queue and resources over Vulkan.
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "gfx/core.hpp"
#include "util/log.hpp"

namespace ostrafel::gfx {

namespace {

// Name of the layer that Instance::create requires, and enables, when InstanceOptions::validation
// is set; creation fails when no installed layer reports this name.
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
// Smallest staging chunk that stage() allocates, 4 MiB: a 1 MiB write gets a 4 MiB chunk, and
// later writes are bump-allocated from its remaining 3 MiB until it is full or the submission
// takes it.
constexpr VkDeviceSize kStagingChunk = VkDeviceSize{4} << 20;
// recycle_chunk keeps at most this many idle staging chunks, and also no more than
// kFreeChunkBytesKept in total.
constexpr std::size_t kFreeChunksKept = 4;
// Frames' geometry and small texture writes reuse chunks up to this much; the chunk of one large
// write (a big image loaded at once) is freed as soon as the device has read it.
constexpr VkDeviceSize kFreeChunkBytesKept = VkDeviceSize{32} << 20;
// Each descriptor pool that LayoutCore::pool_with_room creates holds this many sets, and each
// binding's descriptor count is multiplied by it to size the pool.
constexpr std::uint32_t kSetsPerPool = 64;
// submit() blocks on the oldest fence once more than this many submissions are unfinished.
constexpr std::size_t kMaxInFlight = 8;

// The function-local static runs volkInitialize once, on the first call; later calls reuse the
// stored result, so a loader that failed to open fails every later call too.
Result<void> load_vulkan() {
  static VkResult result = volkInitialize();
  if (result != VK_SUCCESS) return fail("Vulkan loader (libvulkan.so.1) could not be opened");
  return {};
}

// Measures CPU time spent by the calling thread, not wall time, so a blocked vkQueueSubmit adds
// little to submit_seconds while driver work on this thread adds all of it.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Formats the VkResult as its raw integer, e.g. VK_ERROR_DEVICE_LOST shows as -4.
Error vk_error(std::string_view what, VkResult r) {
  return Error(fmt::format("{} failed (VkResult {})", what, static_cast<int>(r)));
}

// Receives every validation and general message of warning or error severity; user is the
// InstanceCore handed over as pUserData in Instance::create. Returning VK_FALSE tells the layer
// not to abort the Vulkan call that caused the message.
VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                void* user) {
  auto* core = static_cast<InstanceCore*>(user);
  // A missing message text is reported as an empty string instead of dereferencing null.
  std::string_view text = data && data->pMessage ? data->pMessage : "";
  if (core->on_validation_message)
    core->on_validation_message(text);
  else
    log::error(log::target::gfx, "Vulkan validation: {}", text);
  return VK_FALSE;
}

// Translates the engine's usage bits one by one; bits with no mapping here add nothing to the
// Vulkan flags.
VkBufferUsageFlags buffer_usage(std::uint32_t u) {
  VkBufferUsageFlags f = 0;
  if (u & buffer_copy_src) f |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  if (u & buffer_copy_dst) f |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (u & buffer_vertex) f |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (u & buffer_index) f |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (u & buffer_uniform) f |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  return f;
}

// Any mode other than linear maps to nearest.
VkFilter filter(FilterMode m) {
  return m == FilterMode::linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
}

// Any mode other than repeat maps to clamp-to-edge.
VkSamplerAddressMode address(AddressMode m) {
  return m == AddressMode::repeat ? VK_SAMPLER_ADDRESS_MODE_REPEAT
                                  : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

VkBlendFactor blend_factor(BlendComponent::Factor f) {
  switch (f) {
    case BlendComponent::Factor::zero: return VK_BLEND_FACTOR_ZERO;
    case BlendComponent::Factor::one: return VK_BLEND_FACTOR_ONE;
    case BlendComponent::Factor::src_alpha: return VK_BLEND_FACTOR_SRC_ALPHA;
    case BlendComponent::Factor::one_minus_src_alpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  }
  // Reached only for a value outside the four enumerators; it falls back to factor one.
  return VK_BLEND_FACTOR_ONE;
}

// Attaches a debug name that validation messages and graphics debuggers show. It does nothing for
// an empty label, or when vkSetDebugUtilsObjectNameEXT was never loaded because the instance lacks
// debug utils.
void set_name(VkDevice device, VkObjectType type, std::uint64_t handle, std::string_view label) {
  if (label.empty() || !vkSetDebugUtilsObjectNameEXT) return;
  // The string_view need not end in a null character, so it is copied into a std::string to get
  // one for pObjectName.
  std::string name(label);
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = name.c_str();
  vkSetDebugUtilsObjectNameEXT(device, &info);
}

}  // namespace

// ---- barriers -----------------------------------------------------------------------------------

void transition_image(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect,
                      VkImageLayout from, VkImageLayout to) {
  // A deliberately broad barrier: all prior writes in any stage must finish and become visible
  // before any later stage reads or writes, which is correct for every caller at the cost of
  // serialising work around the layout change.
  VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  // The range covers every mip level and every array layer, so the whole image changes layout at
  // once; callers must track a single layout for the entire texture.
  b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cb, &dep);
}

// Convenience overload that takes the image and aspect from the texture record.
void transition(VkCommandBuffer cb, const TextureCore& t, VkImageLayout from, VkImageLayout to) {
  transition_image(cb, t.image, t.aspect, from, to);
}

// Makes every earlier write on the queue visible to every later read or write, with no layout
// change; used to fence upload copies from the work around them.
void full_barrier(VkCommandBuffer cb) {
  memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// A global memory barrier with caller-chosen stages and accesses, using synchronization2, which
// request_device always enables.
void memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                    VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
  VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  b.srcStageMask = src_stage;
  b.srcAccessMask = src_access;
  b.dstStageMask = dst_stage;
  b.dstAccessMask = dst_access;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cb, &dep);
}

// ---- instance ---------------------------------------------------------------------------------

InstanceCore::~InstanceCore() {
  // The messenger belongs to the instance, so it has to be destroyed first.
  if (messenger) vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);
  if (instance) vkDestroyInstance(instance, nullptr);
}

// Loads the Vulkan loader, gathers extensions and layers, creates the instance, and loads
// instance-level entry points through volk. The messenger is only created when validation is
// requested and debug utils exist.
Result<Instance> Instance::create(const InstanceOptions& options) {
  if (auto r = load_vulkan(); !r) return fail(r.error());
  auto core = std::make_shared<InstanceCore>();
  core->on_validation_message = options.on_validation_message;

  std::vector<const char*> extensions;
  // The pointers refer to options.extensions' own strings, which outlive this function's use of
  // them in vkCreateInstance.
  for (const auto& e : options.extensions) extensions.push_back(e.c_str());
  std::uint32_t count = 0;
  // The usual two-call enumeration: first ask the count, then fill a vector of that size.
  vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> available(count);
  vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data());
  auto has_extension = [&](const char* name) {
    return std::any_of(available.begin(), available.end(), [&](const VkExtensionProperties& p) {
      return std::strcmp(p.extensionName, name) == 0;
    });
  };
  // The surface extension is added when the loader offers it and the caller has not already asked
  // for it, so the list never holds it twice.
  for (const char* wsi : {VK_KHR_SURFACE_EXTENSION_NAME})
    if (has_extension(wsi) && std::none_of(extensions.begin(), extensions.end(),
                                           [&](const char* e) { return std::strcmp(e, wsi) == 0; }))
      extensions.push_back(wsi);
  // Debug utils is enabled whenever it is present, even without validation, so set_name and the
  // render-pass labels work in every build.
  const bool debug_utils = has_extension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  if (debug_utils) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

  std::vector<const char*> layers;
  // With validation requested, a missing layer is a hard error instead of silently running without
  // it.
  if (options.validation) {
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> props(count);
    vkEnumerateInstanceLayerProperties(&count, props.data());
    bool found = std::any_of(props.begin(), props.end(), [](const VkLayerProperties& p) {
      return std::strcmp(p.layerName, kValidationLayer) == 0;
    });
    if (!found) return fail("the Vulkan validation layer is not installed");
    layers.push_back(kValidationLayer);
  }

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Ostrafel";
  app.pEngineName = "Ostrafel";
  // Version 1.3 brings dynamic rendering and synchronization2, which the rest of this file uses
  // without extensions.
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  info.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  // Chaining the messenger info into the instance create info also reports messages raised during
  // vkCreateInstance and vkDestroyInstance themselves, before and after the real messenger exists.
  VkDebugUtilsMessengerCreateInfoEXT messenger{
      VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                              VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  messenger.messageType =
      VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
  messenger.pfnUserCallback = on_debug_message;
  // A raw pointer is enough: ~InstanceCore destroys the messenger before the core itself goes
  // away.
  messenger.pUserData = core.get();
  if (options.validation && debug_utils) info.pNext = &messenger;

  if (VkResult r = vkCreateInstance(&info, nullptr, &core->instance); r != VK_SUCCESS) {
    // What the loader answers when it found no driver to load.
    if (r == VK_ERROR_INCOMPATIBLE_DRIVER)
      return fail(vk_error("vkCreateInstance", r).message() + ": no Vulkan driver was found");
    return fail(vk_error("vkCreateInstance", r));
  }
  // Only instance-level functions are loaded here; device functions are loaded per device by
  // volkLoadDevice in request_device.
  volkLoadInstanceOnly(core->instance);
  if (options.validation && debug_utils)
    vkCreateDebugUtilsMessengerEXT(core->instance, &messenger, nullptr, &core->messenger);
  Instance instance;
  // The Instance shares ownership of the core with every surface and adapter made from it, so the
  // VkInstance lives until the last of them is gone.
  instance.core_ = std::move(core);
  return instance;
}

// Returns the VkInstance as an untyped pointer, for window-system code that creates the surface.
void* Instance::raw_handle() const { return core_->instance; }

// Wraps a VkSurfaceKHR created elsewhere, passed as an integer handle. The surface record holds
// the instance core, so the instance outlives the surface.
Surface Instance::surface_from_raw(std::uint64_t vk_surface) const {
  Surface s;
  s.core_ = std::make_shared<SurfaceCore>();
  s.core_->instance = core_;
  s.core_->surface = reinterpret_cast<VkSurfaceKHR>(vk_surface);
  return s;
}

// A surface with no VkSurfaceKHR: request_adapter skips the presentation check for it, and it only
// records the formats and whether it is a copy destination.
Surface Instance::headless_surface(std::vector<TextureFormat> formats,
                                   bool copy_destination) const {
  Surface s;
  s.core_ = std::make_shared<SurfaceCore>();
  s.core_->instance = core_;
  s.core_->headless_formats = std::move(formats);
  s.core_->copy_destination = copy_destination;
  return s;
}

// Picks the first physical device, in the driver's enumeration order, that reports Vulkan 1.3 and
// has a graphics queue family that can present to the surface, if one with a handle was given.
// That device's first such family becomes the adapter's queue family.
Result<Adapter> Instance::request_adapter(const Surface* surface) const {
  std::uint32_t count = 0;
  vkEnumeratePhysicalDevices(core_->instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(core_->instance, &count, devices.data());
  // Tells apart 'a device could draw but not into this window' from 'no device is new enough', so
  // the error message says which.
  bool window_refused = false;
  for (VkPhysicalDevice pd : devices) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(pd, &props);
    // Packed API versions compare numerically, so 1.2.x devices sort below VK_API_VERSION_1_3 and
    // are skipped.
    if (props.apiVersion < VK_API_VERSION_1_3) continue;
    std::uint32_t qcount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &qcount, nullptr);
    std::vector<VkQueueFamilyProperties> families(qcount);
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &qcount, families.data());
    for (std::uint32_t q = 0; q < qcount; ++q) {
      if (!(families[q].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
      // Only real window surfaces are checked; a headless surface has a null handle and accepts
      // any graphics family.
      if (surface && surface->core_->surface) {
        VkBool32 ok = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(pd, q, surface->core_->surface, &ok);
        if (!ok) {
          window_refused = true;
          continue;
        }
      }
      Adapter a;
      a.instance_ = core_;
      a.physical_ = reinterpret_cast<std::uintptr_t>(pd);
      a.queue_family_ = q;
      a.info_.name = props.deviceName;

      // Queries the 1.2 features through the Features2 chain; the results decide what
      // request_device later enables.
      VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
      VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
      f2.pNext = &f12;
      vkGetPhysicalDeviceFeatures2(pd, &f2);
      a.info_.features.texture_compression_bc = f2.features.textureCompressionBC;
      // Non-uniform indexing of sampled image arrays is only reported when descriptor indexing
      // itself is also supported.
      a.info_.features.sampled_texture_array_non_uniform_indexing =
          f12.shaderSampledImageArrayNonUniformIndexing && f12.descriptorIndexing;

      const VkPhysicalDeviceLimits& l = props.limits;
      // The chain p2 → m4 → m3 fills the maintenance 4 and 3 limits in one call.
      VkPhysicalDeviceMaintenance3Properties m3{
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
      VkPhysicalDeviceMaintenance4Properties m4{
          VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
      m4.pNext = &m3;
      VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
      p2.pNext = &m4;
      vkGetPhysicalDeviceProperties2(pd, &p2);
      AdapterLimits& lim = a.info_.limits;
      lim.max_texture_dimension_2d = l.maxImageDimension2D;
      lim.max_texture_array_layers = l.maxImageArrayLayers;
      lim.max_bind_groups = l.maxBoundDescriptorSets;
      lim.max_uniform_buffer_binding_size = l.maxUniformBufferRange;
      lim.max_vertex_buffers = l.maxVertexInputBindings;
      lim.max_vertex_attributes = l.maxVertexInputAttributes;
      lim.max_vertex_buffer_array_stride = l.maxVertexInputBindingStride;
      // The smaller of the per-stage and per-set limits, so one bind group in one stage can use
      // that many images.
      lim.max_binding_array_elements_per_shader_stage =
          std::min(l.maxPerStageDescriptorSampledImages, l.maxDescriptorSetSampledImages);
      lim.max_binding_array_sampler_elements_per_shader_stage =
          std::min(l.maxPerStageDescriptorSamplers, l.maxDescriptorSetSamplers);
      // These structures start zeroed, and create_buffer, create_texture and StagingPool::acquire
      // treat a limit of zero as no limit.
      lim.max_buffer_size = m4.maxBufferSize;
      lim.max_memory_allocation_size = m3.maxMemoryAllocationSize;
      return a;
    }
  }
  if (window_refused)
    return fail("No graphics adapter can draw into the window (its Vulkan surface is refused)");
  return fail("No suitable graphics adapter found (a Vulkan 1.3 device is needed)");
}

// ---- device -----------------------------------------------------------------------------------

Result<Device> Adapter::request_device() const {
  // Builds the DeviceCore from the adapter's choices: one queue from its family, dynamic rendering
  // and synchronization2 always enabled, and optional features only when the adapter reported
  // them.
  auto core = std::make_shared<DeviceCore>();
  core->instance = instance_;
  core->physical = reinterpret_cast<VkPhysicalDevice>(physical_);
  core->family = queue_family_;
  core->adapter = info_;
  core->non_uniform = info_.features.sampled_texture_array_non_uniform_indexing;

  // One queue with the highest priority; the whole device submits to this single queue.
  float priority = 1.0f;
  VkDeviceQueueCreateInfo q{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  q.queueFamilyIndex = queue_family_;
  q.queueCount = 1;
  q.pQueuePriorities = &priority;

  // Always requested: vkCmdBeginRendering and vkCmdPipelineBarrier2 used in this file need them,
  // and every adapter accepted by request_adapter has Vulkan 1.3.
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  f13.dynamicRendering = VK_TRUE;
  f13.synchronization2 = VK_TRUE;
  VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  f12.pNext = &f13;
  // Enabled only when reported, because enabling an unsupported feature makes vkCreateDevice fail.
  if (core->non_uniform) {
    f12.descriptorIndexing = VK_TRUE;
    f12.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;
  }
  VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  f2.pNext = &f12;
  f2.features.textureCompressionBC = info_.features.texture_compression_bc;

  std::vector<const char*> extensions;
  std::uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(core->physical, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> available(count);
  vkEnumerateDeviceExtensionProperties(core->physical, nullptr, &count, available.data());
  // Filled only when chained into props and queried again below, which happens only for a CPU
  // device offering host-memory import.
  VkPhysicalDeviceExternalMemoryHostPropertiesEXT host_props{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
  VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  vkGetPhysicalDeviceProperties2(core->physical, &props);
  // A CPU device's images are host memory already: a window surface may take its frames from
  // memory shared with the window system, imported into buffers the device copies into.
  const bool cpu = props.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
  // Swapchain support is enabled only when offered, so a device without it can still run headless.
  for (const auto& e : available) {
    if (std::strcmp(e.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0)
      extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    if (cpu && std::strcmp(e.extensionName, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) == 0) {
      extensions.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
      props.pNext = &host_props;
      vkGetPhysicalDeviceProperties2(core->physical, &props);
      // host_import_alignment stays at its default for any device that is not a CPU device with
      // the import extension.
      core->host_import_alignment = host_props.minImportedHostPointerAlignment;
    }
  }

  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  info.pNext = &f2;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &q;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  if (VkResult r = vkCreateDevice(core->physical, &info, nullptr, &core->device); r != VK_SUCCESS)
    return fail(vk_error("vkCreateDevice", r));
  // Loads the device-level entry points for this device through volk.
  volkLoadDevice(core->device);
  vkGetDeviceQueue(core->device, queue_family_, 0, &core->queue);
  // Memory properties are cached once for memory_type() and the host_buffer flag check.
  vkGetPhysicalDeviceMemoryProperties(core->physical, &core->memory);

  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets poll() and the encoder's destructor reset command buffers one at a time for reuse,
  // instead of resetting the whole pool.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = queue_family_;
  if (VkResult r = vkCreateCommandPool(core->device, &pool, nullptr, &core->pool); r != VK_SUCCESS)
    return fail(vk_error("vkCreateCommandPool", r));

  Device d;
  d.core_ = std::move(core);
  // The queue points at the core the Device itself owns, so it stays valid as long as the Device.
  d.queue_.core_ = d.core_.get();
  return d;
}

// Tears down in dependency order: wait for the device, release in-flight records and their kept
// objects, run deferred destruction, then free staging memory, fences, the command pool and
// finally the device.
DeviceCore::~DeviceCore() {
  if (!device) return;
  // After this wait no fence, command buffer or staging chunk is still in use, so everything below
  // can be destroyed directly.
  vkDeviceWaitIdle(device);
  if (upload) {
    // A still-open upload buffer is ended but never submitted; its recorded copies are discarded.
    vkEndCommandBuffer(upload);
    free_command_buffers.push_back(upload);
  }
  uploading.clear();
  upload_keep.clear();
  for (auto& f : in_flight) {
    vkDestroyFence(device, f.fence, nullptr);
    for (auto& c : f.chunks) free_chunks.push_back(std::move(c));
    f.keep.clear();
  }
  in_flight.clear();
  // Objects kept alive by in-flight lists may have queued more destruction just now.
  while (!graveyard.empty()) {
    auto fn = std::move(graveyard.front().second);
    graveyard.pop_front();
    fn(device);
  }
  // Pending and in-flight chunks are freed here rather than recycled, so the kept-chunk limits do
  // not apply.
  for (auto& c : pending_chunks) free_chunks.push_back(std::move(c));
  for (auto& c : free_chunks) free_host_buffer(*c);
  for (VkFence f : free_fences) vkDestroyFence(device, f, nullptr);
  // Destroying the pool also frees every command buffer allocated from it, including those on the
  // free list.
  vkDestroyCommandPool(device, pool, nullptr);
  vkDestroyDevice(device, nullptr);
}

// Device loss is sticky: once seen, submit skips the queue and wait_idle reports failure. Other
// errors leave the flag alone.
void DeviceCore::note(VkResult r) {
  if (r == VK_ERROR_DEVICE_LOST) lost = true;
}

// Tags the destruction with next_serial, the serial the next submission will get. poll runs it
// only once that submission has completed, which is after all work recorded so far that could
// still use the object. Example: after serials 0 to 4 were submitted, a deferred call waits for
// serial 5 to complete.
void DeviceCore::defer(std::function<void(VkDevice)> fn) {
  graveyard.emplace_back(next_serial, std::move(fn));
}

// Retires finished submissions strictly in submission order, stopping at the first unsignalled
// fence. Each retired submission returns its fence, command buffers and staging chunks for reuse
// and drops its kept objects. Then it runs every deferred destruction whose serial has completed.
void DeviceCore::poll() {
  while (!in_flight.empty()) {
    InFlight& f = in_flight.front();
    VkResult r = vkGetFenceStatus(device, f.fence);
    if (r == VK_NOT_READY) break;
    note(r);
    // On a lost device the submission is treated as finished, so its resources are still released;
    // any other error leaves it queued.
    if (r != VK_SUCCESS && !lost) break;
    completed = f.serial;
    // The fence is reset before it goes back to the free list, because submit hands free fences
    // out unsignalled.
    vkResetFences(device, 1, &f.fence);
    free_fences.push_back(f.fence);
    for (VkCommandBuffer cb : f.command_buffers) {
      vkResetCommandBuffer(cb, 0);
      free_command_buffers.push_back(cb);
    }
    for (auto& c : f.chunks) recycle_chunk(std::move(c));
    // Kept objects are released only after the record leaves the deque; their destructors call
    // defer, which appends to the graveyard with a serial later than this one.
    auto keep = std::move(f.keep);
    in_flight.pop_front();
    keep.clear();
  }
  // The graveyard is ordered by serial because next_serial only grows, so checking the front is
  // enough.
  while (!graveyard.empty() && graveyard.front().first <= completed) {
    auto fn = std::move(graveyard.front().second);
    graveyard.pop_front();
    fn(device);
  }
}

// Blocks on the oldest fence, then polls, until the given serial has completed. It returns true at
// once if the serial is already complete or nothing is in flight, and false on any wait error,
// which includes device loss.
bool DeviceCore::wait_for(std::uint64_t serial) {
  while (completed < serial && !in_flight.empty()) {
    VkResult r = vkWaitForFences(device, 1, &in_flight.front().fence, VK_TRUE, UINT64_MAX);
    note(r);
    if (r != VK_SUCCESS) return false;
    poll();
  }
  return true;
}

// Reuses a command buffer from the free list (poll has already reset it) or allocates one, and
// begins it for one-time submission; allocation failure is fatal.
VkCommandBuffer DeviceCore::begin_command_buffer() {
  VkCommandBuffer cb;
  if (!free_command_buffers.empty()) {
    cb = free_command_buffers.back();
    free_command_buffers.pop_back();
  } else {
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device, &info, &cb) != VK_SUCCESS)
      fatal("Failed to allocate a command buffer");
  }
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &begin);
  return cb;
}

// Opens the shared upload command buffer on first use in a submission; every later write records
// into the same buffer until submit takes it. The leading barrier orders its copies after all work
// already on the queue.
VkCommandBuffer DeviceCore::upload_buffer() {
  if (!upload) {
    upload = begin_command_buffer();
    full_barrier(upload);
  }
  return upload;
}

// Returns the first memory type allowed by bits that has every wanted flag, otherwise the first
// allowed type of any kind, and stops the program if none is allowed. Example: bits 0b0110 with
// want device-local checks types 1 and 2 for the flag before falling back to type 1.
std::uint32_t DeviceCore::memory_type(std::uint32_t bits, VkMemoryPropertyFlags want) const {
  for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i)
    if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & want) == want) return i;
  for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i)
    if (bits & (1u << i)) return i;
  fatal("no Vulkan memory type fits");
}

// Allocates req.size bytes of preferably device-local memory. On failure out is reset to null, so
// a later vkFreeMemory on it does nothing.
VkResult DeviceCore::device_local_memory(const VkMemoryRequirements& req,
                                         VkDeviceMemory& out) const {
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  out = VK_NULL_HANDLE;
  const VkResult r = vkAllocateMemory(device, &alloc, nullptr, &out);
  if (r != VK_SUCCESS) out = VK_NULL_HANDLE;
  return r;
}

// Creates a buffer backed by mapped host memory and returns null on any failure, after destroying
// whatever it had created. The mapping lasts until free_host_buffer frees the memory.
std::unique_ptr<StagingChunk> DeviceCore::host_buffer(VkDeviceSize size,
                                                      VkBufferUsageFlags usage) const {
  auto chunk = std::make_unique<StagingChunk>();
  chunk->size = size;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  if (vkCreateBuffer(device, &info, nullptr, &chunk->buffer) != VK_SUCCESS) return nullptr;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, chunk->buffer, &req);
  // Every buffer may live in host-visible, coherent memory (Vulkan guarantees such a type for
  // it), so host writes need no flush before the device reads them.
  constexpr VkMemoryPropertyFlags want =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const std::uint32_t type = memory_type(req.memoryTypeBits, want);
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = type;
  void* p = nullptr;
  // memory_type may fall back to a type without the wanted flags; such a type is refused, since
  // writes through the mapping would then need flushes.
  if ((memory.memoryTypes[type].propertyFlags & want) != want ||
      vkAllocateMemory(device, &alloc, nullptr, &chunk->memory) != VK_SUCCESS) {
    vkDestroyBuffer(device, chunk->buffer, nullptr);
    return nullptr;
  }
  if (vkBindBufferMemory(device, chunk->buffer, chunk->memory, 0) != VK_SUCCESS ||
      vkMapMemory(device, chunk->memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS) {
    free_host_buffer(*chunk);
    return nullptr;
  }
  chunk->mapped = static_cast<std::uint8_t*>(p);
  return chunk;
}

// Freeing the memory also ends its mapping, so the buffer needs no separate unmap.
void DeviceCore::free_host_buffer(const StagingChunk& chunk) const {
  vkDestroyBuffer(device, chunk.buffer, nullptr);
  vkFreeMemory(device, chunk.memory, nullptr);
}

// Keeps a finished chunk for reuse only while at most kFreeChunksKept chunks and
// kFreeChunkBytesKept bytes are kept. Example: with three 4 MiB chunks kept (12 MiB), a returned
// 24 MiB chunk would make 36 MiB, so it is freed instead.
void DeviceCore::recycle_chunk(std::unique_ptr<StagingChunk> chunk) {
  chunk->used = 0;
  if (free_chunks.size() < kFreeChunksKept &&
      free_chunk_bytes + chunk->size <= kFreeChunkBytesKept) {
    free_chunk_bytes += chunk->size;
    free_chunks.push_back(std::move(chunk));
  } else {
    free_host_buffer(*chunk);
  }
}

// Bump-allocates size bytes in the newest pending chunk, rounding the start up to align, which
// must not be zero. Example: used 10 and align 16 give offset 16, so a 100-byte slice ends at 116.
// It returns an empty slice when no chunk can be had.
StagingSlice DeviceCore::stage(VkDeviceSize size, VkDeviceSize align) {
  auto fits = [&](StagingChunk& c) {
    VkDeviceSize at = (c.used + align - 1) / align * align;
    return at + size <= c.size;
  };
  // When the newest chunk cannot fit the request, a new one is taken; space left in older pending
  // chunks is not used again before submit.
  if (pending_chunks.empty() || !fits(*pending_chunks.back())) {
    std::unique_ptr<StagingChunk> chunk;
    // Large frames reuse the large chunks of earlier frames rather than allocating anew.
    auto free = free_chunks.end();
    // Best fit: the smallest free chunk at least as large as the request.
    for (auto it = free_chunks.begin(); it != free_chunks.end(); ++it)
      if ((*it)->size >= size && (free == free_chunks.end() || (*it)->size < (*free)->size))
        free = it;
    if (free != free_chunks.end()) {
      chunk = std::move(*free);
      free_chunks.erase(free);
      free_chunk_bytes -= chunk->size;
    } else {
      // A new chunk is at least kStagingChunk, or exactly the request when that is larger.
      chunk = host_buffer(std::max(size, kStagingChunk), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
      if (!chunk) return {};
    }
    pending_chunks.push_back(std::move(chunk));
  }
  StagingChunk& c = *pending_chunks.back();
  VkDeviceSize at = (c.used + align - 1) / align * align;
  c.used = at + size;
  // The slice stays valid until submit moves the pending chunks into the in-flight record and poll
  // recycles them; the caller must write its bytes before then.
  return {&c, at, c.mapped + at};
}

// Submits the open upload buffer, if any, followed by cb, on one fence under one new serial.
// Staging chunks, uploaded textures and kept objects travel with the record until poll sees the
// fence signalled.
std::uint64_t DeviceCore::submit(VkCommandBuffer cb, std::vector<std::shared_ptr<void>> keep,
                                 VkSemaphore wait, VkSemaphore signal) {
  InFlight f;
  f.serial = next_serial++;
  f.keep = std::move(keep);
  if (upload) {
    // Every texture written in this submission returns from the copy layout to its resting layout
    // at the end of the upload buffer, before cb runs.
    for (auto& t : uploading)
      transition(upload, *t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, t->resting);
    for (auto& t : uploading) f.keep.push_back(std::move(t));
    uploading.clear();
    for (auto& b : upload_keep) f.keep.push_back(std::move(b));
    upload_keep.clear();
    // The trailing barrier makes the uploaded data visible to the commands in cb that follow in
    // the same submission.
    full_barrier(upload);
    vkEndCommandBuffer(upload);
    f.command_buffers.push_back(upload);
    upload = VK_NULL_HANDLE;
  }
  // A null cb submits the upload buffer alone, as Queue::flush does.
  if (cb) f.command_buffers.push_back(cb);
  f.chunks = std::move(pending_chunks);
  pending_chunks.clear();
  if (!free_fences.empty()) {
    f.fence = free_fences.back();
    free_fences.pop_back();
  } else {
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (vkCreateFence(device, &info, nullptr, &f.fence) != VK_SUCCESS)
      fatal("Failed to create a fence");
  }
  // With a wait semaphore, every stage of this submission waits for it.
  VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  info.commandBufferCount = static_cast<std::uint32_t>(f.command_buffers.size());
  info.pCommandBuffers = f.command_buffers.data();
  if (wait) {
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &wait;
    info.pWaitDstStageMask = &wait_stage;
  }
  if (signal) {
    info.signalSemaphoreCount = 1;
    info.pSignalSemaphores = &signal;
  }
  const double start = thread_seconds();
  // On a lost device nothing is handed to the queue; the failure path below releases the record as
  // if it had run.
  VkResult r = lost ? VK_ERROR_DEVICE_LOST : vkQueueSubmit(queue, 1, &info, f.fence);
  submit_seconds += thread_seconds() - start;
  note(r);
  // After the idle wait the submission is marked complete under its own serial, its command
  // buffers and chunks are returned, and the fence is replaced by a freshly created one before
  // going back to the free list.
  if (r != VK_SUCCESS) {
    // Nothing was queued: wait for the device, then release the frame's records at once.
    if (!lost)
      log::error(log::target::gfx, "vkQueueSubmit failed (VkResult {})", static_cast<int>(r));
    vkDeviceWaitIdle(device);
    completed = f.serial;
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    vkDestroyFence(device, f.fence, nullptr);
    vkCreateFence(device, &fi, nullptr, &f.fence);
    free_fences.push_back(f.fence);
    for (VkCommandBuffer c : f.command_buffers) free_command_buffers.push_back(c);
    for (auto& c : f.chunks) recycle_chunk(std::move(c));
    poll();
    return f.serial;
  }
  const std::uint64_t serial = f.serial;
  in_flight.push_back(std::move(f));
  poll();
  // Nothing else may pace a caller (a headless surface never blocks): bound the queued work.
  if (in_flight.size() > kMaxInFlight) wait_for(in_flight.front().serial);
  return serial;
}

// The adapter description copied into the core when the device was created.
const AdapterInfo& Device::adapter() const { return core_->adapter; }
// Number of descriptor pools currently owned by live bind group layouts.
std::size_t Device::descriptor_pool_count() const { return core_->descriptor_pools; }
// Bytes held in recycled staging chunks waiting for reuse, at most kFreeChunkBytesKept.
std::uint64_t Device::staging_bytes_kept() const { return core_->free_chunk_bytes; }
// Total thread CPU time spent in vkQueueSubmit since the device was created.
double Device::submit_cpu_seconds() const { return core_->submit_seconds; }
bool Device::non_uniform_indexing() const { return core_->non_uniform; }
bool Device::lost() const { return core_->lost; }

// ---- buffers ----------------------------------------------------------------------------------

BufferCore::~BufferCore() {
  // Destruction is deferred because earlier submissions may still read the buffer; the handles are
  // captured by value because this record is gone when the deferred call runs.
  device->defer([b = buffer, m = memory](VkDevice d) {
    vkDestroyBuffer(d, b, nullptr);
    vkFreeMemory(d, m, nullptr);
  });
}

std::uint64_t Buffer::size() const { return core_->size; }

// Checks the size against the device limit, creates the buffer, and binds a dedicated device-local
// allocation. Initial contents go through staging, so they reach the device with the next submit
// or flush. Failures return an error; only a failed staging allocation for contents is fatal.
Result<Buffer> Device::create_buffer(std::string_view label, std::uint64_t size,
                                     std::uint32_t usage, std::span<const std::byte> contents) {
  const AdapterLimits& limits = core_->adapter.limits;
  if (limits.max_buffer_size != 0 && size > limits.max_buffer_size)
    return fail(fmt::format("Cannot create a buffer of {} bytes: the device takes at most {}", size,
                            limits.max_buffer_size));
  auto b = std::make_shared<BufferCore>();
  b->device = core_;
  b->size = size;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // Vulkan forbids zero-sized buffers, so a request for 0 bytes creates a 4-byte buffer while
  // size() still reports 0.
  info.size = std::max<std::uint64_t>(size, 4);
  // Copy destination is always added so write_buffer can fill any buffer.
  info.usage = buffer_usage(usage | buffer_copy_dst);
  if (VkResult r = vkCreateBuffer(core_->device, &info, nullptr, &b->buffer); r != VK_SUCCESS) {
    // Set to null so the dropped record's deferred destroy gets a null handle, which Vulkan
    // accepts.
    b->buffer = VK_NULL_HANDLE;
    core_->note(r);
    return fail(
        fmt::format("Cannot create a buffer of {} bytes: VkResult {}", size, static_cast<int>(r)));
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(core_->device, b->buffer, &req);
  VkResult r = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  // An allocation larger than the device's maximum is refused with out-of-device-memory without
  // asking the driver.
  if (limits.max_memory_allocation_size == 0 || req.size <= limits.max_memory_allocation_size)
    r = core_->device_local_memory(req, b->memory);
  if (r != VK_SUCCESS) {
    // The dropped record's deferred call then destroys the buffer and frees a null memory handle,
    // which vkFreeMemory accepts.
    b->memory = VK_NULL_HANDLE;
    core_->note(r);
    return fail(fmt::format("Cannot allocate {} bytes of GPU memory for a buffer: VkResult {}",
                            req.size, static_cast<int>(r)));
  }
  vkBindBufferMemory(core_->device, b->buffer, b->memory, 0);
  set_name(core_->device, VK_OBJECT_TYPE_BUFFER, reinterpret_cast<std::uint64_t>(b->buffer), label);
  Buffer out;
  out.core_ = std::move(b);
  if (!contents.empty()) queue_.write_buffer(out, 0, contents);
  return out;
}

// ---- textures ---------------------------------------------------------------------------------

TextureCore::~TextureCore() {
  // A record without memory has nothing to destroy here: failed creations have already destroyed
  // their image.
  if (!memory) return;
  device->defer([i = image, m = memory](VkDevice d) {
    vkDestroyImage(d, i, nullptr);
    vkFreeMemory(d, m, nullptr);
  });
}

ViewCore::~ViewCore() {
  // The view holds its texture record, so the texture's own destruction is deferred after the
  // view's.
  texture->device->defer([v = view](VkDevice d) { vkDestroyImageView(d, v, nullptr); });
}

std::uint32_t Texture::width() const { return core_->desc.width; }
std::uint32_t Texture::height() const { return core_->desc.height; }
std::uint32_t Texture::layers() const { return core_->desc.layers; }
std::uint32_t Texture::mip_levels() const { return core_->desc.mip_levels; }
TextureFormat Texture::format() const { return core_->desc.format; }

// Refuses shapes that would be undefined behaviour, checks device and format limits and the size
// bound, then creates and binds the image. Its first layout change, and for render targets a
// clear, is recorded into the upload buffer.
Result<Texture> Device::create_texture(const TextureDescriptor& desc) {
  const auto describe = [&] {
    return fmt::format("texture {} ({}x{}x{}, {} levels, {})", desc.label, desc.width, desc.height,
                       desc.layers, desc.mip_levels, format_name(desc.format));
  };
  const auto too_large = [&](std::uint64_t bytes) {
    return fail(
        fmt::format("Cannot create {}: its {} bytes are more than the device allocates at "
                    "once",
                    describe(), bytes));
  };
  // Sizes beyond the device's limits are not errors Vulkan reports but undefined behaviour, so
  // they are refused here, before the device sees them.
  const AdapterLimits& limits = core_->adapter.limits;
  // The longest possible mip chain: bit_width of the larger side. Example: 1000x600 gives
  // bit_width(1000) = 10 levels (1000, 500, … 1), so 11 levels are refused.
  const auto full_chain =
      static_cast<std::uint32_t>(std::bit_width(std::max(desc.width, desc.height)));
  if (desc.width == 0 || desc.height == 0 || desc.layers == 0 || desc.mip_levels == 0 ||
      desc.mip_levels > full_chain)
    return fail(fmt::format("Cannot create {}: not a texture's shape", describe()));
  if (desc.width > limits.max_texture_dimension_2d ||
      desc.height > limits.max_texture_dimension_2d ||
      desc.layers > limits.max_texture_array_layers)
    return fail(
        fmt::format("Cannot create {}: the device takes at most {} pixels a side and {} "
                    "layers",
                    describe(), limits.max_texture_dimension_2d, limits.max_texture_array_layers));

  auto t = std::make_shared<TextureCore>();
  t->device = core_;
  t->desc = desc;
  // Every texture gets transfer source, for read_texture and surface copies.
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;  // readback and the surface copy
  if (desc.usage & texture_copy_dst) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (desc.usage & texture_binding) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  // Render targets also get transfer destination, for the clear to zero recorded below.
  if (desc.usage & render_attachment)
    usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // The layout a texture keeps between uses: shader-read for sampled textures, transfer-source
  // otherwise. Every operation here moves it out of this layout and back.
  t->resting = (desc.usage & texture_binding) ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                              : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;

  // The texture's own format always comes first; extra view formats equal to it are dropped, so
  // the list has more than one entry only when another format is really requested.
  std::vector<VkFormat> view_formats{static_cast<VkFormat>(desc.format)};
  for (TextureFormat f : desc.view_formats)
    if (f != desc.format) view_formats.push_back(static_cast<VkFormat>(f));
  VkImageFormatListCreateInfo list{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
  list.viewFormatCount = static_cast<std::uint32_t>(view_formats.size());
  list.pViewFormats = view_formats.data();

  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // Only then is the image made mutable-format, with the list telling the driver which formats
  // views will use.
  if (view_formats.size() > 1) {
    info.pNext = &list;
    info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  }
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = static_cast<VkFormat>(desc.format);
  info.extent = {desc.width, desc.height, 1};
  info.mipLevels = desc.mip_levels;
  info.arrayLayers = desc.layers;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // The format's own limits, which may be tighter than the device's.
  VkImageFormatProperties fp{};
  // Asks whether this exact combination of format, usage and flags exists, and for its own extent,
  // layer, level and size limits.
  if (VkResult r = vkGetPhysicalDeviceImageFormatProperties(
          core_->physical, info.format, info.imageType, info.tiling, info.usage, info.flags, &fp);
      r != VK_SUCCESS)
    return fail(fmt::format("Cannot create {}: the device does not offer it (VkResult {})",
                            describe(), static_cast<int>(r)));
  if (desc.width > fp.maxExtent.width || desc.height > fp.maxExtent.height ||
      desc.layers > fp.maxArrayLayers || desc.mip_levels > fp.maxMipLevels)
    return fail(fmt::format("Cannot create {}: the format takes at most {}x{} pixels and {} layers",
                            describe(), fp.maxExtent.width, fp.maxExtent.height,
                            fp.maxArrayLayers));
  // The texels alone, a lower bound of what the device will ask for.
  const BlockInfo block = block_info(desc.format);
  std::uint64_t texel_bytes = 0;
  // Sums the texels of every level in whole blocks, then multiplies by the layers. Example: 100x60
  // with 1x1 blocks of 4 bytes and 2 levels gives 24000 + 50·30·4 = 30000 bytes per layer; with
  // 4x4 blocks of 16 bytes a 10x10 level needs 3·3·16 = 144 bytes.
  for (std::uint32_t level = 0; level < desc.mip_levels; ++level) {
    const std::uint64_t w = std::max(1u, desc.width >> level),
                        h = std::max(1u, desc.height >> level);
    texel_bytes +=
        (w + block.width - 1) / block.width * ((h + block.height - 1) / block.height) * block.bytes;
  }
  texel_bytes *= desc.layers;
  if (texel_bytes > fp.maxResourceSize) return too_large(texel_bytes);
  if (VkResult r = vkCreateImage(core_->device, &info, nullptr, &t->image); r != VK_SUCCESS) {
    core_->note(r);
    return fail(fmt::format("Cannot create {}: VkResult {}", describe(), static_cast<int>(r)));
  }
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(core_->device, t->image, &req);
  auto discard_image = [&] {
    vkDestroyImage(core_->device, t->image, nullptr);
    t->image = VK_NULL_HANDLE;
  };
  // The driver's real requirement may be larger than the texel estimate, so it is checked again
  // against the same limits.
  if (req.size > fp.maxResourceSize ||
      (limits.max_memory_allocation_size != 0 && req.size > limits.max_memory_allocation_size)) {
    discard_image();
    return too_large(req.size);
  }
  if (VkResult r = core_->device_local_memory(req, t->memory); r != VK_SUCCESS) {
    discard_image();
    core_->note(r);
    return fail(fmt::format("Cannot allocate {} bytes for {}: VkResult {}", req.size, describe(),
                            static_cast<int>(r)));
  }
  vkBindImageMemory(core_->device, t->image, t->memory, 0);
  set_name(core_->device, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<std::uint64_t>(t->image),
           desc.label);

  // Every texture starts in its resting layout; a render target also starts cleared to zero.
  VkCommandBuffer cb = core_->upload_buffer();
  // Recorded into the upload buffer, so the clear and layout change happen before any command
  // buffer submitted with or after it.
  if (desc.usage & render_attachment) {
    transition(cb, *t, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue zero{};
    VkImageSubresourceRange range{t->aspect, 0, VK_REMAINING_MIP_LEVELS, 0,
                                  VK_REMAINING_ARRAY_LAYERS};
    vkCmdClearColorImage(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    transition(cb, *t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, t->resting);
  } else {
    // From UNDEFINED, the image's contents are undefined until written.
    transition(cb, *t, VK_IMAGE_LAYOUT_UNDEFINED, t->resting);
  }
  Texture out;
  out.core_ = std::move(t);
  return out;
}

// A 2D-array view covers every layer; a plain 2D view shows only layer 0. Both cover every mip
// level, and a failed view creation is fatal.
TextureView Texture::create_view(bool array) const {
  auto v = std::make_shared<ViewCore>();
  v->texture = core_;
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = core_->image;
  info.viewType = array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
  info.format = static_cast<VkFormat>(core_->desc.format);
  info.subresourceRange = {core_->aspect, 0, core_->desc.mip_levels, 0,
                           array ? core_->desc.layers : 1};
  if (vkCreateImageView(core_->device->device, &info, nullptr, &v->view) != VK_SUCCESS)
    fatal("Failed to create a texture view");
  TextureView out;
  out.core_ = std::move(v);
  return out;
}

// ---- samplers, layouts, bind groups -----------------------------------------------------------

SamplerCore::~SamplerCore() {
  device->defer([s = sampler](VkDevice d) { vkDestroySampler(d, s, nullptr); });
}

// Builds a sampler from the descriptor's filters, address modes and LOD range; anisotropic
// filtering stays disabled, so maxAnisotropy has no effect. Failure is fatal.
Sampler Device::create_sampler(const SamplerDescriptor& desc) {
  auto s = std::make_shared<SamplerCore>();
  s->device = core_;
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = filter(desc.mag_filter);
  info.minFilter = filter(desc.min_filter);
  info.mipmapMode = desc.mipmap_filter == FilterMode::linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                             : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = address(desc.address_u);
  info.addressModeV = address(desc.address_v);
  info.addressModeW = address(desc.address_w);
  info.minLod = desc.lod_min;
  info.maxLod = desc.lod_max;
  info.maxAnisotropy = 1.0f;
  if (vkCreateSampler(core_->device, &info, nullptr, &s->sampler) != VK_SUCCESS)
    fatal("Failed to create a sampler");
  set_name(core_->device, VK_OBJECT_TYPE_SAMPLER, reinterpret_cast<std::uint64_t>(s->sampler),
           desc.label);
  Sampler out;
  out.core_ = std::move(s);
  return out;
}

LayoutCore::~LayoutCore() {
  // The pool count drops at once, while the pools themselves are destroyed only by the deferred
  // call, together with the layout.
  device->descriptor_pools -= pools.size();
  device->defer([l = layout, p = std::move(pools)](VkDevice d) {
    // Destroying a pool also frees any sets still allocated from it.
    for (const auto& pool : p) vkDestroyDescriptorPool(d, pool->pool, nullptr);
    vkDestroyDescriptorSetLayout(d, l, nullptr);
  });
}

// Maps binding kinds to descriptor types; a value outside the enum falls back to a sampler.
static VkDescriptorType descriptor_type(BindingType t) {
  switch (t) {
    case BindingType::uniform_buffer: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case BindingType::texture_2d_array: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case BindingType::filtering_sampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
  }
  return VK_DESCRIPTOR_TYPE_SAMPLER;
}

// Each entry becomes one Vulkan binding with its count and its vertex and fragment visibility. The
// entries are stored so pool_with_room can size pools for this layout. Failure is fatal.
BindGroupLayout Device::create_bind_group_layout(std::string_view label,
                                                 std::vector<BindGroupLayoutEntry> entries) {
  auto l = std::make_shared<LayoutCore>();
  l->device = core_;
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (const auto& e : entries) {
    VkDescriptorSetLayoutBinding b{};
    b.binding = e.binding;
    b.descriptorType = descriptor_type(e.type);
    b.descriptorCount = e.count;
    if (e.visibility & stage_vertex) b.stageFlags |= VK_SHADER_STAGE_VERTEX_BIT;
    if (e.visibility & stage_fragment) b.stageFlags |= VK_SHADER_STAGE_FRAGMENT_BIT;
    bindings.push_back(b);
  }
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = static_cast<std::uint32_t>(bindings.size());
  info.pBindings = bindings.data();
  if (vkCreateDescriptorSetLayout(core_->device, &info, nullptr, &l->layout) != VK_SUCCESS)
    fatal("Failed to create a bind group layout");
  set_name(core_->device, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT,
           reinterpret_cast<std::uint64_t>(l->layout), label);
  l->entries = std::move(entries);
  BindGroupLayout out;
  out.core_ = std::move(l);
  return out;
}

BindGroupCore::~BindGroupCore() {
  // The layout's own destruction, which destroys the pool, is queued after this.
  device->defer([p = std::move(pool), s = set](VkDevice d) {
    vkFreeDescriptorSets(d, p->pool, 1, &s);
    --p->sets;
  });
}

// Returns the first of this layout's pools with fewer than kSetsPerPool live sets, otherwise
// creates another. A set counts until its deferred free runs, so a pool can stay full after its
// bind groups are dropped. Example: a layout with one uniform buffer and a 16-image array gets
// pools of 64 uniform and 1024 image descriptors.
std::shared_ptr<DescriptorPoolRecord> LayoutCore::pool_with_room() {
  for (const auto& p : pools)
    if (p->sets < kSetsPerPool) return p;
  std::vector<VkDescriptorPoolSize> sizes;
  for (const auto& e : entries) sizes.push_back({descriptor_type(e.type), e.count * kSetsPerPool});
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Required for vkFreeDescriptorSets in BindGroupCore's destructor.
  info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  info.maxSets = kSetsPerPool;
  info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
  info.pPoolSizes = sizes.data();
  auto pool = std::make_shared<DescriptorPoolRecord>();
  if (vkCreateDescriptorPool(device->device, &info, nullptr, &pool->pool) != VK_SUCCESS)
    fatal("Failed to create a descriptor pool");
  pools.push_back(pool);
  ++device->descriptor_pools;
  return pool;
}

// Allocates a set from a layout pool with room and writes each entry into it. Every bound buffer,
// view and sampler is held by the group so it outlives the set. An entry with no buffer, views or
// samplers writes nothing.
BindGroup Device::create_bind_group(std::string_view label, const BindGroupLayout& layout,
                                    std::vector<BindGroupEntry> entries) {
  auto g = std::make_shared<BindGroupCore>();
  g->device = core_;
  g->layout = layout.core_;
  g->pool = layout.core_->pool_with_room();
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = g->pool->pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout.core_->layout;
  if (vkAllocateDescriptorSets(core_->device, &alloc, &g->set) != VK_SUCCESS)
    fatal("Failed to allocate a bind group");
  // The count rises only after a successful allocation; the deferred free in ~BindGroupCore lowers
  // it again.
  ++g->pool->sets;
  set_name(core_->device, VK_OBJECT_TYPE_DESCRIPTOR_SET, reinterpret_cast<std::uint64_t>(g->set),
           label);

  std::vector<VkWriteDescriptorSet> writes;
  // Deques keep earlier elements in place as more are appended, so the pBufferInfo and pImageInfo
  // pointers in earlier writes stay valid until vkUpdateDescriptorSets.
  std::deque<VkDescriptorBufferInfo> buffers;
  std::deque<std::vector<VkDescriptorImageInfo>> images;
  for (const auto& e : entries) {
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = g->set;
    w.dstBinding = e.binding;
    if (e.buffer) {
      // The whole buffer is bound as a uniform buffer, from offset 0 over its requested size.
      buffers.push_back({e.buffer.core_->buffer, 0, e.buffer.core_->size});
      w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      w.descriptorCount = 1;
      w.pBufferInfo = &buffers.back();
      g->keep.push_back(e.buffer.core_);
    } else if (!e.views.empty()) {
      auto& list = images.emplace_back();
      for (const auto& v : e.views) {
        // The descriptor claims shader-read layout, which holds for views of textures created with
        // texture_binding, whose resting layout it is.
        list.push_back({VK_NULL_HANDLE, v.core_->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
        g->keep.push_back(v.core_);
      }
      w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
      w.descriptorCount = static_cast<std::uint32_t>(list.size());
      w.pImageInfo = list.data();
    } else if (!e.samplers.empty()) {
      auto& list = images.emplace_back();
      for (const auto& s : e.samplers) {
        list.push_back({s.core_->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
        g->keep.push_back(s.core_);
      }
      w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
      w.descriptorCount = static_cast<std::uint32_t>(list.size());
      w.pImageInfo = list.data();
    } else {
      continue;
    }
    writes.push_back(w);
  }
  vkUpdateDescriptorSets(core_->device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0,
                         nullptr);
  BindGroup out;
  out.core_ = std::move(g);
  return out;
}

// ---- pipeline ---------------------------------------------------------------------------------

VkShaderModule create_shader_module(VkDevice device, std::span<const std::uint32_t> code) {
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = code.size_bytes();
  info.pCode = code.data();
  VkShaderModule m = VK_NULL_HANDLE;
  if (vkCreateShaderModule(device, &info, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
  return m;
}

// Fixed pipeline state: triangle lists, no culling, one sample, one colour attachment of the given
// format through dynamic rendering, and no depth state. Viewport and scissor are dynamic, so
// RenderPass::set_viewport and set_scissor must be called before drawing.
VkResult create_graphics_pipeline(VkDevice device, VkShaderModule vertex, const char* vertex_entry,
                                  VkShaderModule fragment, const char* fragment_entry,
                                  const VkPipelineVertexInputStateCreateInfo& vertex_input,
                                  const VkPipelineColorBlendAttachmentState& attachment,
                                  VkFormat format, VkPipelineLayout layout, VkPipeline* pipeline) {
  VkPipelineShaderStageCreateInfo stages[2]{{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex;
  stages[0].pName = vertex_entry;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment;
  stages[1].pName = fragment_entry;
  VkPipelineInputAssemblyStateCreateInfo assembly{
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{
      VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendStateCreateInfo blend{
      VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;
  VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &format;

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &rendering;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = layout;
  return vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, pipeline);
}

PipelineCore::~PipelineCore() {
  device->defer([p = pipeline, l = layout](VkDevice d) {
    vkDestroyPipeline(d, p, nullptr);
    vkDestroyPipelineLayout(d, l, nullptr);
  });
}

// Builds the shader modules, the pipeline layout from the bind group layouts, and the pipeline.
// The modules are destroyed on every path, since the pipeline no longer needs them once created.
Result<RenderPipeline> Device::create_render_pipeline(const RenderPipelineDescriptor& desc) {
  VkDevice dev = core_->device;
  VkShaderModule vs = create_shader_module(dev, desc.vertex_spirv);
  VkShaderModule fs = create_shader_module(dev, desc.fragment_spirv);
  for (VkShaderModule m : {vs, fs})
    if (m)
      set_name(dev, VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<std::uint64_t>(m),
               desc.shader_label);
  auto drop_modules = [&] {
    if (vs) vkDestroyShaderModule(dev, vs, nullptr);
    if (fs) vkDestroyShaderModule(dev, fs, nullptr);
  };
  if (!vs || !fs) {
    drop_modules();
    return fail("Failed to create the shader modules of " + desc.label);
  }

  auto p = std::make_shared<PipelineCore>();
  p->device = core_;
  std::vector<VkDescriptorSetLayout> layouts;
  for (const auto& l : desc.layouts) layouts.push_back(l.core_->layout);
  VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = static_cast<std::uint32_t>(layouts.size());
  layout_info.pSetLayouts = layouts.data();
  // On failure p is dropped, and its deferred destroy receives null handles, which Vulkan accepts.
  if (vkCreatePipelineLayout(dev, &layout_info, nullptr, &p->layout) != VK_SUCCESS) {
    drop_modules();
    return fail("Failed to create " + desc.layout_label);
  }
  set_name(dev, VK_OBJECT_TYPE_PIPELINE_LAYOUT, reinterpret_cast<std::uint64_t>(p->layout),
           desc.layout_label);

  // One vertex buffer at binding 0, advanced per vertex; every attribute reads from it, and any
  // format other than float32x2 becomes a single 32-bit unsigned integer.
  VkVertexInputBindingDescription binding{0, static_cast<std::uint32_t>(desc.vertex_stride),
                                          VK_VERTEX_INPUT_RATE_VERTEX};
  std::vector<VkVertexInputAttributeDescription> attributes;
  for (const auto& a : desc.attributes)
    attributes.push_back(
        {a.location, 0,
         a.format == VertexFormat::float32x2 ? VK_FORMAT_R32G32_SFLOAT : VK_FORMAT_R32_UINT,
         static_cast<std::uint32_t>(a.offset)});
  VkPipelineVertexInputStateCreateInfo vertex{
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  // A stride of zero means no vertex input at all, for shaders that build vertices from their
  // index.
  if (desc.vertex_stride) {
    vertex.vertexBindingDescriptionCount = 1;
    vertex.pVertexBindingDescriptions = &binding;
    vertex.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
    vertex.pVertexAttributeDescriptions = attributes.data();
  }
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                              VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  // The pair's first member blends colour and the second alpha, both by adding the weighted source
  // and destination.
  if (desc.blend) {
    attachment.blendEnable = VK_TRUE;
    attachment.srcColorBlendFactor = blend_factor(desc.blend->first.src);
    attachment.dstColorBlendFactor = blend_factor(desc.blend->first.dst);
    attachment.colorBlendOp = VK_BLEND_OP_ADD;
    attachment.srcAlphaBlendFactor = blend_factor(desc.blend->second.src);
    attachment.dstAlphaBlendFactor = blend_factor(desc.blend->second.dst);
    attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  }
  VkResult r = create_graphics_pipeline(
      dev, vs, desc.vertex_entry.c_str(), fs, desc.fragment_entry.c_str(), vertex, attachment,
      static_cast<VkFormat>(desc.target_format), p->layout, &p->pipeline);
  drop_modules();
  if (r != VK_SUCCESS) return fail(vk_error("Creating " + desc.label, r));
  set_name(dev, VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<std::uint64_t>(p->pipeline), desc.label);
  RenderPipeline out;
  out.core_ = std::move(p);
  return out;
}

// ---- queue ------------------------------------------------------------------------------------

std::span<std::byte> Queue::write_buffer_with(const Buffer& buffer, std::uint64_t offset,
                                              std::uint64_t size) {
  if (size == 0 || offset + size > buffer.core_->size) return {};
  StagingSlice s = core_->stage(size, 16);
  if (!s.chunk) return {};
  VkBufferCopy copy{s.offset, offset, size};
  vkCmdCopyBuffer(core_->upload_buffer(), s.chunk->buffer, buffer.core_->buffer, 1, &copy);
  return {reinterpret_cast<std::byte*>(s.data), static_cast<std::size_t>(size)};
}

// An empty span for non-empty data is fatal; otherwise the bytes are copied at once, so data may
// be released on return.
void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset,
                         std::span<const std::byte> data) {
  auto view = write_buffer_with(buffer, offset, data.size());
  if (view.size() != data.size()) fatal("Failed to create staging buffer!");
  std::memcpy(view.data(), data.data(), data.size());
}

namespace {

// Moves the texture into the copy layout for this submission, once.
void begin_texture_writes(DeviceCore& core, const std::shared_ptr<TextureCore>& texture) {
  // A texture appears at most once in uploading, so several writes to it in one submission need
  // only one transition each way.
  if (std::find(core.uploading.begin(), core.uploading.end(), texture) != core.uploading.end())
    return;
  transition(core.upload_buffer(), *texture, texture->resting,
             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  core.uploading.push_back(texture);
}

// Records the copy of `rows` block rows of `bytes_per_row` bytes at `offset` in `source` into one
// level and layer of `texture`, moving the texture into the copy layout for this submission.
void record_texture_copy(DeviceCore& core, const std::shared_ptr<TextureCore>& texture,
                         std::uint32_t mip_level, Origin3d origin, VkBuffer source,
                         VkDeviceSize offset, std::uint32_t bytes_per_row, std::uint32_t rows,
                         std::uint32_t width, std::uint32_t height) {
  TextureCore& t = *texture;
  const BlockInfo block = block_info(t.desc.format);
  begin_texture_writes(core, texture);
  VkCommandBuffer cb = core.upload_buffer();
  VkBufferImageCopy copy{};
  copy.bufferOffset = offset;
  // Row length is given to Vulkan in texels. Example: bytes_per_row 512 with 1x1 blocks of 4 bytes
  // is 128 texels; 256 bytes with 4x4 blocks of 16 bytes is 16 blocks, so 64 texels.
  copy.bufferRowLength = bytes_per_row / block.bytes * block.width;
  copy.bufferImageHeight = rows * block.height;
  copy.imageSubresource = {t.aspect, mip_level, origin.layer, 1};
  copy.imageOffset = {static_cast<std::int32_t>(origin.x), static_cast<std::int32_t>(origin.y), 0};
  copy.imageExtent = {width, height, 1};
  vkCmdCopyBufferToImage(cb, source, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
}

}  // namespace

// Copies bytes_per_row × rows bytes of data into staging at once and records the copy into the
// upload buffer, so data may be freed on return. A write shorter than its rows is fatal, while
// running out of staging memory returns an error.
Result<void> Queue::write_texture(const Texture& texture, std::uint32_t mip_level, Origin3d origin,
                                  std::span<const std::uint8_t> data, std::uint32_t bytes_per_row,
                                  std::uint32_t rows, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t size = std::uint64_t{bytes_per_row} * rows;
  if (size == 0 || data.size() < size) fatal("texture write is shorter than its rows");
  StagingSlice s = core_->stage(size, 16);
  if (!s.chunk) return fail(fmt::format("no staging memory for a texture write of {} bytes", size));
  std::memcpy(s.data, data.data(), size);
  record_texture_copy(*core_, texture.core_, mip_level, origin, s.chunk->buffer, s.offset,
                      bytes_per_row, rows, width, height);
  return {};
}

// Records a copy straight from a caller's staging buffer, with no extra copy of the bytes. The
// buffer is held by upload_keep and then by the in-flight record until the submission completes,
// so the caller may drop it at once but must not change its bytes before then.
Result<void> Queue::write_texture_from(const Texture& texture, std::uint32_t mip_level,
                                       Origin3d origin, const StagingBuffer& source,
                                       std::uint64_t offset, std::uint32_t bytes_per_row,
                                       std::uint32_t rows, std::uint32_t width,
                                       std::uint32_t height) {
  const StagingBufferCore& from = *source.core_;
  if (from.pool->device.get() != core_) return fail("a staging buffer of another device");
  const BlockInfo block = block_info(texture.core_->desc.format);
  const std::uint64_t size = std::uint64_t{bytes_per_row} * rows;
  // Ordered so nothing can wrap: offset is first checked against the size. Example: a 100-byte
  // buffer, offset 80 and 32 bytes give 20 < 32, so the write is refused.
  if (size == 0 || offset > from.size || from.size - offset < size)
    return fail(
        fmt::format("a texture write of {} bytes at {} lies outside its {}-byte staging "
                    "buffer",
                    size, offset, from.size));
  // The device copies from whole texel blocks, and from 4-byte boundaries.
  if (offset % 4 != 0 || offset % block.bytes != 0)
    return fail(
        fmt::format("a texture write at offset {} does not start on a texel block", offset));
  record_texture_copy(*core_, texture.core_, mip_level, origin, from.chunk->buffer, offset,
                      bytes_per_row, rows, width, height);
  core_->upload_keep.push_back(source.core_);
  return {};
}

// ---- staging pool -------------------------------------------------------------------------------

StagingPool Device::create_staging_pool(std::uint64_t kept_bytes) {
  StagingPool pool;
  pool.core_ = std::make_shared<StagingPoolCore>();
  pool.core_->device = core_;
  pool.core_->kept_limit = kept_bytes;
  return pool;
}

// Reuses a kept buffer under the pool's mutex, or creates one outside the lock, so acquire may run
// on several threads. Sizes of zero or above the device's buffer limit are refused.
Result<StagingBuffer> StagingPool::acquire(std::uint64_t size) const {
  StagingPoolCore& pool = *core_;
  const DeviceCore& device = *pool.device;
  const std::uint64_t limit = device.adapter.limits.max_buffer_size;
  if (size == 0 || (limit != 0 && size > limit))
    return fail(
        fmt::format("no staging buffer of {} bytes (the device's limit is {})", size, limit));
  auto core = std::make_shared<StagingBufferCore>();
  std::unique_ptr<StagingChunk> chunk;
  {
    std::lock_guard lock(pool.mutex);
    // The smallest kept buffer that fits, unless it is more than twice the size: a small upload
    // should not hold a large buffer that a large one could use.
    auto best = pool.free.end();
    // Example: for 3 MiB a 4 MiB buffer qualifies (4/2 = 2 ≤ 3) while an 8 MiB one does not (8/2 =
    // 4 > 3).
    for (auto it = pool.free.begin(); it != pool.free.end(); ++it)
      if ((*it)->size >= size && (*it)->size / 2 <= size &&
          (best == pool.free.end() || (*it)->size < (*best)->size))
        best = it;
    if (best != pool.free.end()) {
      chunk = std::move(*best);
      pool.free.erase(best);
      pool.kept -= chunk->size;
    }
  }
  // A new buffer is exactly the requested size.
  if (!chunk) chunk = device.host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  if (!chunk) return fail(fmt::format("the device gives no staging memory of {} bytes", size));
  {
    std::lock_guard lock(pool.mutex);
    // in_use counts the chunk's full size, which may exceed the requested size when a larger kept
    // buffer was reused.
    pool.in_use += chunk->size;
  }
  core->pool = core_;
  core->chunk = std::move(chunk);
  core->size = size;
  StagingBuffer buffer;
  buffer.core_ = std::move(core);
  return buffer;
}

// True only for a buffer acquired from this same pool.
bool StagingPool::owns(const StagingBuffer& buffer) const {
  return buffer.core_ && buffer.core_->pool == core_;
}

std::uint64_t StagingPool::bytes_in_use() const {
  std::lock_guard lock(core_->mutex);
  return core_->in_use;
}

std::uint64_t StagingPool::bytes_kept() const {
  std::lock_guard lock(core_->mutex);
  return core_->kept;
}

// Covers the requested size, even when the underlying chunk is larger.
std::span<std::uint8_t> StagingBuffer::bytes() const {
  return {core_->chunk->mapped, static_cast<std::size_t>(core_->size)};
}

// Returns a released chunk to the free list and trims the list to the limit under the lock. The
// trimmed chunks are freed after the lock is dropped.
void StagingPoolCore::give_back(std::unique_ptr<StagingChunk> chunk) {
  std::vector<std::unique_ptr<StagingChunk>> surplus;
  {
    std::lock_guard lock(mutex);
    in_use -= chunk->size;
    kept += chunk->size;
    free.push_back(std::move(chunk));
    trim(surplus);
  }
  for (auto& c : surplus) device->free_host_buffer(*c);
}

// Frees from the front, the longest-released buffers first. Example: a limit of 8 MiB with 6 MiB
// kept and 4 MiB returned makes 10 MiB, so front buffers go until 8 MiB or less remain.
void StagingPoolCore::trim(std::vector<std::unique_ptr<StagingChunk>>& surplus) {
  while (kept > kept_limit && !free.empty()) {
    kept -= free.front()->size;
    surplus.push_back(std::move(free.front()));
    free.erase(free.begin());
  }
}

StagingPoolCore::~StagingPoolCore() {
  for (auto& c : free) device->free_host_buffer(*c);
}

StagingBufferCore::~StagingBufferCore() {
  // Runs when the last reference goes away; for a buffer used by write_texture_from, that is after
  // the submission reading it has completed.
  if (chunk) pool->give_back(std::move(chunk));
}

// Submits a finished command buffer. When it targets an image of a swapchain surface, the
// submission waits on the surface's pending acquire semaphore and signals that image's rendered
// semaphore. The returned serial is stored on the matching surface slot.
void Queue::submit(CommandBuffer buffer) {
  VkSemaphore wait = VK_NULL_HANDLE, signal = VK_NULL_HANDLE;
  SurfaceCore* surface = buffer.surface_.get();
  if (surface && buffer.surface_image_ && surface->swapchain) {
    wait = surface->pending_acquire;
    signal = surface->rendered[*buffer.surface_image_];
  }
  std::uint64_t serial = core_->submit(reinterpret_cast<VkCommandBuffer>(buffer.cb_),
                                       std::move(buffer.keep_), wait, signal);
  if (surface && buffer.surface_image_ && surface->shared &&
      *buffer.surface_image_ < surface->slots.size())
    surface->slots[*buffer.surface_image_].serial = serial;
  if (wait) {
    surface->slots[surface->pending_slot].serial = serial;
    // Cleared so the same acquire semaphore is not waited on by a later submission.
    surface->pending_acquire = VK_NULL_HANDLE;
  }
}

// Sends any open upload buffer on its own, so pending writes reach the device without a frame,
// then retires finished work.
void Queue::flush() {
  if (core_->upload) core_->submit(VK_NULL_HANDLE, {}, VK_NULL_HANDLE, VK_NULL_HANDLE);
  core_->poll();
}

Result<void> Queue::wait_idle() {
  flush();
  // next_serial - 1 is the last serial handed out, so this waits for everything submitted,
  // including the flush just made.
  if (!core_->wait_for(core_->next_serial - 1) || core_->lost) return fail("GPU device lost");
  return {};
}

// Synchronous readback of one level and layer: it copies into a dedicated host buffer, waits for
// completion, and returns tightly packed rows. Example: a 256x256 texture with 1x1 blocks of 4
// bytes at level 2 is 64x64, so 16384 bytes; a 6x6 level with 4x4 blocks rounds up to 2x2 blocks.
Result<std::vector<std::uint8_t>> Queue::read_texture(const Texture& texture,
                                                      std::uint32_t mip_level,
                                                      std::uint32_t layer) {
  TextureCore& t = *texture.core_;
  const BlockInfo block = block_info(t.desc.format);
  const std::uint32_t w = std::max(1u, t.desc.width >> mip_level);
  const std::uint32_t h = std::max(1u, t.desc.height >> mip_level);
  const std::uint64_t size = std::uint64_t{(w + block.width - 1) / block.width} *
                             ((h + block.height - 1) / block.height) * block.bytes;
  std::unique_ptr<StagingChunk> target = core_->host_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  if (!target) return fail("no host memory for a readback");
  // A separate command buffer; submit puts any open upload buffer ahead of it, so pending writes
  // to the texture land first.
  VkCommandBuffer cb = core_->begin_command_buffer();
  transition(cb, t, t.resting, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {t.aspect, mip_level, layer, 1};
  copy.imageExtent = {w, h, 1};
  vkCmdCopyImageToBuffer(cb, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target->buffer, 1,
                         &copy);
  transition(cb, t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.resting);
  full_barrier(cb);
  vkEndCommandBuffer(cb);
  // The texture is kept alive until the copy has completed.
  std::uint64_t serial = core_->submit(cb, {texture.core_}, VK_NULL_HANDLE, VK_NULL_HANDLE);
  bool ok = core_->wait_for(serial) && !core_->lost;
  std::vector<std::uint8_t> out;
  if (ok) out.assign(target->mapped, target->mapped + size);
  core_->free_host_buffer(*target);
  if (!ok) return fail("GPU device lost");
  return out;
}

// ---- encoder ----------------------------------------------------------------------------------

CommandEncoder::CommandEncoder(std::shared_ptr<DeviceCore> core, std::uintptr_t cb) {
  // Takes over a command buffer already begun by begin_command_buffer.
  buffer_.core_ = std::move(core);
  buffer_.cb_ = cb;
}

CommandEncoder::CommandEncoder(CommandEncoder&& other) noexcept
    : buffer_(std::move(other.buffer_)) {
  // Zeroing the moved-from handle keeps its destructor from recycling the buffer.
  other.buffer_.cb_ = 0;
}

CommandEncoder::~CommandEncoder() {
  if (buffer_.cb_) {
    // Dropped without being submitted: nothing of it reaches the device.
    auto cb = reinterpret_cast<VkCommandBuffer>(buffer_.cb_);
    vkEndCommandBuffer(cb);
    vkResetCommandBuffer(cb, 0);
    buffer_.core_->free_command_buffers.push_back(cb);
  }
}

// Begins a fresh command buffer and names it with the label for debuggers.
CommandEncoder Device::create_command_encoder(std::string_view label) {
  VkCommandBuffer cb = core_->begin_command_buffer();
  set_name(core_->device, VK_OBJECT_TYPE_COMMAND_BUFFER, reinterpret_cast<std::uint64_t>(cb),
           label);
  return CommandEncoder(core_, reinterpret_cast<std::uintptr_t>(cb));
}

// Moves the target's texture from resting to attachment layout, then begins dynamic rendering that
// clears it to the given colour and stores the result. The render area is the texture's full
// level-0 size, and the returned pass moves the texture back to resting when it ends.
RenderPass CommandEncoder::begin_render_pass(std::string_view label, const TextureView& target,
                                             Color clear) {
  auto cb = reinterpret_cast<VkCommandBuffer>(buffer_.cb_);
  const auto& tex = target.core_->texture;
  transition(cb, *tex, tex->resting, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  if (vkCmdBeginDebugUtilsLabelEXT) {
    std::string name(label);
    VkDebugUtilsLabelEXT l{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
    l.pLabelName = name.c_str();
    vkCmdBeginDebugUtilsLabelEXT(cb, &l);
  }
  VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  attachment.imageView = target.core_->view;
  attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.clearValue.color = {{static_cast<float>(clear.r), static_cast<float>(clear.g),
                                  static_cast<float>(clear.b), static_cast<float>(clear.a)}};
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, {tex->desc.width, tex->desc.height}};
  info.layerCount = 1;
  info.colorAttachmentCount = 1;
  info.pColorAttachments = &attachment;
  vkCmdBeginRendering(cb, &info);
  // Keeps the view, and through it the texture, alive until the submission completes.
  buffer_.keep_.push_back(target.core_);
  return RenderPass(buffer_.core_.get(), buffer_.cb_, tex);
}

// Ends recording and hands the buffer and its kept objects to the caller; the zeroed handle leaves
// the encoder's destructor with nothing to do.
CommandBuffer CommandEncoder::finish() {
  vkEndCommandBuffer(reinterpret_cast<VkCommandBuffer>(buffer_.cb_));
  CommandBuffer out = std::move(buffer_);
  buffer_.cb_ = 0;
  return out;
}

RenderPass::RenderPass(DeviceCore* core, std::uintptr_t cb, std::shared_ptr<TextureCore> target)
    : core_(core), cb_(cb), target_(std::move(target)) {}

// Ending on destruction means a pass left in scope still closes rendering and restores the resting
// layout.
RenderPass::~RenderPass() {
  if (!ended_) end();
}

// Calling it more than once does nothing; the order matters, since rendering must end before the
// label closes and the layout changes back.
void RenderPass::end() {
  if (ended_) return;
  ended_ = true;
  auto cb = reinterpret_cast<VkCommandBuffer>(cb_);
  vkCmdEndRendering(cb);
  if (vkCmdEndDebugUtilsLabelEXT) vkCmdEndDebugUtilsLabelEXT(cb);
  transition(cb, *target_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, target_->resting);
}

void RenderPass::set_viewport(const Viewport& v) {
  VkViewport vp{v.x, v.y, v.width, v.height, v.min_depth, v.max_depth};
  vkCmdSetViewport(reinterpret_cast<VkCommandBuffer>(cb_), 0, 1, &vp);
}

void RenderPass::set_scissor(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                             std::uint32_t height) {
  VkRect2D r{{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}, {width, height}};
  vkCmdSetScissor(reinterpret_cast<VkCommandBuffer>(cb_), 0, 1, &r);
}

void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
  // Stored because set_bind_group binds sets against this pipeline's layout, so set_pipeline must
  // come before set_bind_group.
  pipeline_ = pipeline.core_;
  vkCmdBindPipeline(reinterpret_cast<VkCommandBuffer>(cb_), VK_PIPELINE_BIND_POINT_GRAPHICS,
                    pipeline.core_->pipeline);
}

void RenderPass::set_bind_group(std::uint32_t index, const BindGroup& group) {
  vkCmdBindDescriptorSets(reinterpret_cast<VkCommandBuffer>(cb_), VK_PIPELINE_BIND_POINT_GRAPHICS,
                          pipeline_->layout, index, 1, &group.core_->set, 0, nullptr);
}

void RenderPass::set_index_buffer_u32(const Buffer& buffer) {
  // The whole buffer from offset 0 holds 32-bit indices.
  vkCmdBindIndexBuffer(reinterpret_cast<VkCommandBuffer>(cb_), buffer.core_->buffer, 0,
                       VK_INDEX_TYPE_UINT32);
}

void RenderPass::set_vertex_buffer(std::uint32_t slot, const Buffer& buffer) {
  // Binds from the start of the buffer.
  VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(reinterpret_cast<VkCommandBuffer>(cb_), slot, 1, &buffer.core_->buffer,
                         &offset);
}

void RenderPass::draw_indexed(std::uint32_t first_index, std::uint32_t index_count,
                              std::int32_t base_vertex, std::uint32_t first_instance,
                              std::uint32_t instance_count) {
  // Arguments are reordered for Vulkan, which takes counts first: index_count, instance_count,
  // first_index, base_vertex, first_instance.
  vkCmdDrawIndexed(reinterpret_cast<VkCommandBuffer>(cb_), index_count, instance_count, first_index,
                   base_vertex, first_instance);
}

}  // namespace ostrafel::gfx
