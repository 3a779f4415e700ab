/*
 * Links GLFW windows to the Vulkan layer. It lists the instance extensions GLFW asks for and wraps
 * a window's VkSurfaceKHR in a Surface.
 */
#include "gfx/glfw_surface.hpp"

#include "gfx/vk.hpp"
// After volk: with the Vulkan types declared, GLFW declares its surface function.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib-xcb.h>
#include <fmt/format.h>

namespace ostrafel::gfx {

std::vector<std::string> glfw_instance_extensions() {
  std::uint32_t count = 0;
  const char** names = glfwGetRequiredInstanceExtensions(&count);
  std::vector<std::string> out;
  // A null list, when GLFW has no Vulkan support, gives an empty vector.
  for (std::uint32_t i = 0; names && i < count; ++i) out.emplace_back(names[i]);
  return out;
}

Result<Surface> create_glfw_surface(const Instance& instance, GLFWwindow* window) {
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkResult r = glfwCreateWindowSurface(static_cast<VkInstance>(instance.raw_handle()), window,
                                       nullptr, &surface);
  if (r != VK_SUCCESS) {
    const char* text = nullptr;
    // GLFW's own error text is preferred; without one, the message carries the numeric VkResult.
    glfwGetError(&text);
    return fail(fmt::format("Creating the window surface failed: {}",
                            text ? text : fmt::format("VkResult {}", static_cast<int>(r))));
  }
  Surface made = instance.surface_from_raw(reinterpret_cast<std::uint64_t>(surface));
  // Only on X11, where GLFW returns a display, does the surface get its XCB connection and window,
  // which configure needs to try shared memory.
  if (Display* display = glfwGetX11Display())
    made.use_x11_window(XGetXCBConnection(display),
                        static_cast<std::uint32_t>(glfwGetX11Window(window)));
  return made;
}

}  // namespace ostrafel::gfx
