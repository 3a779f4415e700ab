// The floor of the program's start: a GLFW window as the program opens it, the renderer's own
// Vulkan set-up with one cleared frame presented, and a LuaJIT state with its libraries that runs
// one chunk; no application, fonts, textures or modules. startup_bench runs it beside the program.
#include <lua.hpp>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdio>

#include "renderer/renderer.hpp"

int main() {
  if (!glfwInit()) {
    std::fprintf(stderr, "glfwInit failed\n");
    return 1;
  }
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(800, 600, "Ostrafel", nullptr, nullptr);
  if (!window) {
    std::fprintf(stderr, "glfwCreateWindow failed\n");
    return 1;
  }
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  int status = 0;
  {
    auto renderer = ostrafel::renderer::create_window_renderer(
        window, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    if (!renderer) {
      std::fprintf(stderr, "%s\n", renderer.error().message().c_str());
      return 1;
    }
    (*renderer)->resize(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    if (luaL_dostring(L, "return 1") != 0) status = 1;
    glfwPollEvents();
    auto presented = (*renderer)->render(ostrafel::batcher::FrameDrawData{});
    if (!presented) status = 1;
    lua_close(L);
  }
  glfwDestroyWindow(window);
  glfwTerminate();
  return status;
}
