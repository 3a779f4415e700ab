// Window surfaces from GLFW: the instance extensions GLFW needs and the surface of a window.
#pragma once
#include <string>
#include <vector>

#include "gfx/gfx.hpp"

struct GLFWwindow;

namespace ostrafel::gfx {

// Empty when GLFW finds no Vulkan support (glfwInit must have run).
std::vector<std::string> glfw_instance_extensions();
Result<Surface> create_glfw_surface(const Instance& instance, GLFWwindow* window);

}  // namespace ostrafel::gfx
