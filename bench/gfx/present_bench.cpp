// A 1280 x 800 window frame on lavapipe, through memory shared with the X server (MIT-SHM) and,
// as the reference in the same run, through the swapchain on a server without MIT-SHM (which a
// CPU device's swapchain uses everywhere: each frame goes over the socket). The frame is the
// empty one: a cleared window and one moving 4 x 4 marker, so its cost is mostly the present.
// Wall time per frame, with the X server's CPU time per frame beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "gfx/glfw_surface.hpp"
#include "renderer/renderer.hpp"
#include "support/xvfb.hpp"

namespace ostrafel {
namespace {

constexpr int kWidth = 1280, kHeight = 800;

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / double(sysconf(_SC_CLK_TCK));
}

batcher::FrameDrawData marker_frame(int frame) {
  batcher::FrameDrawData d;
  const float x = float(frame % 100), y = 2;
  for (auto [px, py, u, v] :
       {std::array<float, 4>{x, y, 0, 0}, {x + 4, y, 1, 0}, {x + 4, y + 4, 1, 1}, {x, y + 4, 0, 1}})
    d.vertices.push_back({{px, py}, {u, v}, 0xFFFFFFFF, 0, 0});
  d.indices = {0, 1, 3, 1, 2, 3};
  d.batches.push_back({{0}, {0, 0, float(kWidth), float(kHeight)}, 0, 6});
  return d;
}

void BM_EmptyFrame(benchmark::State& state, bool shared_memory) {
  testing::Xvfb xvfb({}, shared_memory ? std::vector<std::string>{"-screen", "0", "1280x800x24"}
                                       : std::vector<std::string>{"-screen", "0", "1280x800x24",
                                                                  "-extension", "MIT-SHM"});
  if (!xvfb.display()) return state.SkipWithError("Xvfb could not be started");
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  // Frames as fast as they go, on both paths: none waits for the display.
  setenv("MESA_VK_WSI_PRESENT_MODE", "immediate", 1);
  if (!glfwInit()) return state.SkipWithError("no GLFW");
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, "present", nullptr, nullptr);
  auto made = renderer::GpuRenderer::create(kWidth, kHeight, gfx::glfw_instance_extensions(),
                                            [window](const gfx::Instance& instance) {
                                              return gfx::create_glfw_surface(instance, window);
                                            });
  if (!made) {
    glfwTerminate();
    return state.SkipWithError(made.error().message().c_str());
  }
  auto renderer = std::move(*made);
  renderer->resize(kWidth, kHeight);
  if (renderer->surface().presents_through_shared_memory() != shared_memory) {
    glfwTerminate();
    return state.SkipWithError("the frames took the other path");
  }
  batcher::FrameDrawData setup = marker_frame(0);
  textures::ImageData white;
  white.width = white.height = 1;
  white.bytes.assign(4, 0xff);
  setup.uploads.push_back({0, textures::FullUpdate{std::move(white), textures::kImageSampler,
                                                   textures::MipMode::Single}});
  (void)renderer->render(std::move(setup));
  for (int i = 1; i < 30; ++i) (void)renderer->render(marker_frame(i));

  int frame = 30;
  const double server_start = cpu_seconds(xvfb.pid());
  for (auto _ : state) {
    auto status = renderer->render(marker_frame(frame++));
    glfwPollEvents();
    if (!status || *status != renderer::FrameStatus::done) {
      state.SkipWithError("a frame did not reach the window");
      break;
    }
  }
  (void)renderer->device().queue().wait_idle();
  state.counters["server_ms"] = benchmark::Counter((cpu_seconds(xvfb.pid()) - server_start) * 1e3 /
                                                   double(state.iterations()));
  renderer.reset();
  glfwDestroyWindow(window);
  glfwTerminate();
}

BENCHMARK_CAPTURE(BM_EmptyFrame, shared_memory, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EmptyFrame, swapchain, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrafel
