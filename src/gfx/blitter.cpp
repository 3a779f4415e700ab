// The blitter's draw path.
#include <fmt/format.h>

#include "gfx/core.hpp"

// Declares the begin and end symbols of a linked-in byte range and a function that returns it as
// 32-bit SPIR-V words; the byte count is divided by 4, so 1000 bytes give 250 words and any
// remainder past a whole word is dropped.
#define OSTRAFEL_SPIRV(sym)                                                                       \
  extern "C" const std::uint8_t ostrafel_res_##sym##_begin[];                                     \
  extern "C" const std::uint8_t ostrafel_res_##sym##_end[];                                       \
  static std::span<const std::uint32_t> sym() {                                                   \
    return {reinterpret_cast<const std::uint32_t*>(ostrafel_res_##sym##_begin),                   \
            static_cast<std::size_t>(ostrafel_res_##sym##_end - ostrafel_res_##sym##_begin) / 4}; \
  }
OSTRAFEL_SPIRV(shader_blit_vert)
OSTRAFEL_SPIRV(shader_blit_frag)

namespace ostrafel::gfx {

// The handles are captured by value because this object is gone when the deferred call runs;
// destroying the pool also frees the set still allocated from it. The view is tested because it
// stays null when no source was ever drawn.
BlitPipeline::~BlitPipeline() {
  device->defer([view = source_view, pool = pool, sampler = sampler, pipeline = pipeline,
                 layout = layout, set_layout = set_layout](VkDevice d) {
    if (view) vkDestroyImageView(d, view, nullptr);
    vkDestroyDescriptorPool(d, pool, nullptr);
    vkDestroySampler(d, sampler, nullptr);
    vkDestroyPipeline(d, pipeline, nullptr);
    vkDestroyPipelineLayout(d, layout, nullptr);
    vkDestroyDescriptorSetLayout(d, set_layout, nullptr);
  });
}

// A colour view of mip level 0 and array layer 0 only; a creation failure ends the program through
// fatal instead of returning.
VkImageView make_view(VkDevice device, VkImage image, VkFormat format) {
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = format;
  info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS)
    fatal("Failed to create an image view");
  return view;
}

Result<std::unique_ptr<BlitPipeline>> make_blit_pipeline(std::shared_ptr<DeviceCore> core,
                                                         VkFormat format) {
  VkDevice dev = core->device;
  auto b = std::make_unique<BlitPipeline>();
  b->device = core;
  b->format = format;

  // One combined image sampler at binding 0, read by the fragment stage only.
  VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                       VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  set_info.bindingCount = 1;
  set_info.pBindings = &binding;
  vkCreateDescriptorSetLayout(dev, &set_info, nullptr, &b->set_layout);
  VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &b->set_layout;
  vkCreatePipelineLayout(dev, &layout_info, nullptr, &b->layout);
  // Zeroed fields give nearest filtering and repeat addressing, so each pixel takes one source
  // texel unfiltered.
  VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sampler.maxAnisotropy = 1.0f;
  vkCreateSampler(dev, &sampler, nullptr, &b->sampler);
  // Room for four sets, because a replaced source's set is only freed after its frames finish, so
  // a few old sets can still be held while a new one is allocated; the free bit lets single sets
  // go back.
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4};
  VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  pool.maxSets = 4;
  pool.poolSizeCount = 1;
  pool.pPoolSizes = &size;
  vkCreateDescriptorPool(dev, &pool, nullptr, &b->pool);

  VkShaderModule vs = create_shader_module(dev, shader_blit_vert()),
                 fs = create_shader_module(dev, shader_blit_frag());
  // No bindings or attributes: the three vertices are drawn without vertex buffers.
  VkPipelineVertexInputStateCreateInfo vertex{
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineColorBlendAttachmentState attachment{};
  // 0xf writes all four channels; blending stays off.
  attachment.colorWriteMask = 0xf;
  // A missing module becomes an initialization error, so both modules are still destroyed below
  // and one check reports every failure.
  VkResult r = vs && fs ? create_graphics_pipeline(dev, vs, "main", fs, "main", vertex, attachment,
                                                   format, b->layout, &b->pipeline)
                        : VK_ERROR_INITIALIZATION_FAILED;
  if (vs) vkDestroyShaderModule(dev, vs, nullptr);
  if (fs) vkDestroyShaderModule(dev, fs, nullptr);
  if (r != VK_SUCCESS)
    return fail(
        fmt::format("Creating the blit pipeline failed (VkResult {})", static_cast<int>(r)));
  return b;
}

void record_blit_draw(VkCommandBuffer cb, BlitPipeline& b,
                      const std::shared_ptr<TextureCore>& source, VkImage target_image,
                      VkImageView target, std::uint32_t w, std::uint32_t h, VkImageLayout from,
                      VkImageLayout to) {
  VkDevice dev = b.device->device;
  // Comparing shared pointers keeps the same set and view for as long as the same texture is drawn
  // frame after frame.
  if (b.source != source) {
    // The old set and view may still be read by frames in flight.
    if (b.set)
      b.device->defer([pool = b.pool, set = b.set, view = b.source_view](VkDevice d) {
        vkFreeDescriptorSets(d, pool, 1, &set);
        vkDestroyImageView(d, view, nullptr);
      });
    // Holding the texture here keeps its image alive while the new view and set name it.
    b.source = source;
    b.source_view = make_view(dev, source->image, static_cast<VkFormat>(source->desc.format));
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = b.pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &b.set_layout;
    if (vkAllocateDescriptorSets(dev, &alloc, &b.set) != VK_SUCCESS) {
      // Every set of the pool is still waiting for its frames: let them finish.
      vkDeviceWaitIdle(dev);
      // Running poll after the wait lets the deferred frees return their sets to the pool before
      // the retry.
      b.device->poll();
      if (vkAllocateDescriptorSets(dev, &alloc, &b.set) != VK_SUCCESS)
        fatal("Failed to allocate the blit set");
    }
    VkDescriptorImageInfo image{b.sampler, b.source_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = b.set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(dev, 1, &write, 0, nullptr);
  }
  // Sampled textures already rest in shader-read; any other is moved for the draw and moved back
  // after it, so it rests in its usual layout again when the command buffer ends.
  if (source->resting != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
    transition(cb, *source, source->resting, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  transition_image(cb, target_image, VK_IMAGE_ASPECT_COLOR_BIT, from,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  attachment.imageView = target;
  attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // The triangle covers the whole render area, so the target's old contents need not be loaded.
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, {w, h}};
  info.layerCount = 1;
  info.colorAttachmentCount = 1;
  info.pColorAttachments = &attachment;
  vkCmdBeginRendering(cb, &info);
  VkViewport vp{0, 0, float(w), float(h), 0, 1};
  VkRect2D scissor{{0, 0}, {w, h}};
  vkCmdSetViewport(cb, 0, 1, &vp);
  vkCmdSetScissor(cb, 0, 1, &scissor);
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, b.pipeline);
  vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, b.layout, 0, 1, &b.set, 0, nullptr);
  // Three vertices and one instance: the single triangle that covers the target.
  vkCmdDraw(cb, 3, 1, 0, 0);
  vkCmdEndRendering(cb);
  // Hands the target on in the layout the caller asked for.
  transition_image(cb, target_image, VK_IMAGE_ASPECT_COLOR_BIT,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, to);
  if (source->resting != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
    transition(cb, *source, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, source->resting);
}

}  // namespace ostrafel::gfx
