// A real GLFW window on a private Xvfb server, drawn through the real swapchain (or memory shared
// with the server) on lavapipe and read back from the X server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

#include "gfx/glfw_surface.hpp"
#include "renderer/frame_gpu_fixture.hpp"
#include "support/xvfb.hpp"

namespace ostrafel::renderer {
namespace {

using testing::FrameBuilder;
using testing::full;
using testing::rgba_image;

struct Pixel {
  int r, g, b;
  bool operator==(const Pixel&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "(" << p.r << ", " << p.g << ", " << p.b << ")";
}

// Segments that another process holds in the IPC namespace of process `pid`, each filled with a
// pattern of its own; the one that made them has ended, they stay until the namespace goes.
// Each look runs in a child that enters the namespace.
class HeldSegments {
 public:
  static constexpr int kCount = 16;
  static constexpr std::size_t kBytes = 4096;

  explicit HeldSegments(pid_t pid) : ns_("/proc/" + std::to_string(pid) + "/ns/ipc") {
    auto made = in_namespace([](int out) {
      for (int k = 0; k < kCount; ++k) {
        int id = shmget(IPC_PRIVATE, kBytes, IPC_CREAT | 0600);
        if (id < 0) return;
        void* at = shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) return;
        auto* bytes = static_cast<std::uint8_t*>(at);
        for (std::size_t i = 0; i < kBytes; ++i) bytes[i] = pattern(k, i);
        shmdt(at);
        if (write(out, &id, sizeof id) != sizeof id) return;
      }
    });
    for (std::size_t i = 0; i + sizeof(int) <= made.size(); i += sizeof(int)) {
      int id;
      std::memcpy(&id, made.data() + i, sizeof id);
      ids_.push_back(id);
    }
  }

  // Numbers from 0 on: those a fresh namespace gives its first segments.
  bool from_zero() const {
    for (int k = 0; k < kCount; ++k)
      if (std::size_t(k) >= ids_.size() || ids_[k] != k) return false;
    return true;
  }

  // Bytes that differ from the pattern, over every segment; -1 when one cannot be read.
  long changed() const {
    auto counted = in_namespace([ids = ids_](int out) {
      long n = 0;
      for (int k = 0; k < int(ids.size()); ++k) {
        void* at = shmat(ids[k], nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1)) {
          n = -1;
          break;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(at);
        for (std::size_t i = 0; i < kBytes; ++i) n += bytes[i] != pattern(k, i);
        shmdt(at);
      }
      if (write(out, &n, sizeof n) != sizeof n) return;
    });
    long n = -1;
    if (counted.size() == sizeof n) std::memcpy(&n, counted.data(), sizeof n);
    return n;
  }

 private:
  static std::uint8_t pattern(int k, std::size_t i) {
    return static_cast<std::uint8_t>(k * 31 + i * 7 + 1);
  }

  // What `body` writes to its descriptor, run in a child inside the namespace.
  template <class Body>
  std::string in_namespace(Body body) const {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      int ns = open(ns_.c_str(), O_RDONLY);
      if (ns >= 0 && setns(ns, CLONE_NEWIPC) == 0) body(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    close(fds[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return out;
  }

  std::string ns_;
  std::vector<int> ids_;
};

// The servers a frame may meet. On lavapipe (a CPU device) frames go into the window through
// memory shared with the server where it can share it, and through the swapchain otherwise.
struct Server {
  std::string name;
  std::vector<std::string> launcher, options;
  bool shared_memory;
  // This process in an IPC namespace of its own (a program under `unshare --ipc`), while on the
  // server's side another process holds segments under the numbers ours get: the server, asked
  // to attach one of ours, attaches one of those, which must stay as they were.
  bool apart = false;
};
const Server kServers[] = {
    {"SharedMemory", {}, {}, true},
    {"WithoutMitShm", {}, {"-extension", "MIT-SHM"}, false},
    // Offers MIT-SHM but cannot see this process's segments, as a server on another machine.
    {"InAnotherIpcNamespace", {"unshare", "--ipc"}, {}, false},
    {"UnderUnshareIpc", {"unshare", "--ipc"}, {}, false, true},
};

void PrintTo(const Server& server, std::ostream* os) { *os << server.name; }

class WindowFrame : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<testing::Xvfb>(GetParam().launcher, GetParam().options);
    if (!xvfb_->display() && !GetParam().launcher.empty())
      GTEST_SKIP() << "no IPC namespace of its own for Xvfb here";
    ASSERT_TRUE(xvfb_->display()) << "Xvfb could not be started";
    if (GetParam().apart) {
      held_.emplace(xvfb_->pid());
      ASSERT_TRUE(held_->from_zero()) << "the server's namespace had segments of its own";
      if (unshare(CLONE_NEWIPC) != 0) GTEST_SKIP() << "no IPC namespace of its own here";
    }
    setenv("DISPLAY", xvfb_->display()->c_str(), 1);
    testing::use_lavapipe();
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    window_ = glfwCreateWindow(160, 120, "Ostrafel", nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    pump();
    RendererOptions options;
    options.validation = true;
    options.on_validation_message = [this](std::string_view m) { messages_.emplace_back(m); };
    auto made = GpuRenderer::create(
        160, 120, gfx::glfw_instance_extensions(),
        [this](const gfx::Instance& instance) {
          return gfx::create_glfw_surface(instance, window_);
        },
        options);
    ASSERT_TRUE(made) << made.error().message();
    renderer_ = std::move(*made);
    batcher::FrameDrawData first;
    first.uploads.push_back(full(0, rgba_image(1, 1, 0xFFFFFFFF), {1, 1, 1, 0}));
    ASSERT_TRUE(renderer_->render(std::move(first)));
  }

  void TearDown() override {
    if (renderer_) {
      EXPECT_TRUE(renderer_->device().queue().wait_idle());
    }
    renderer_.reset();
    if (window_) glfwDestroyWindow(window_);
    glfwTerminate();
    if (held_) {
      EXPECT_EQ(held_->changed(), 0) << "the X server wrote into another's segment";
    }
    xvfb_.reset();
    for (const auto& m : messages_) ADD_FAILURE() << "validation: " << m;
  }

  void pump() {
    for (int i = 0; i < 5; ++i) {
      glfwPollEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Four quadrants: red, green / blue, white.
  batcher::FrameDrawData quadrants(float w, float h) {
    FrameBuilder f;
    f.batch({0})
        .quad(0, 0, w / 2, h / 2, 0xFF0000FF)
        .quad(w / 2, 0, w, h / 2, 0xFF00FF00)
        .quad(0, h / 2, w / 2, h, 0xFFFF0000)
        .quad(w / 2, h / 2, w, h, 0xFFFFFFFF);
    return f.take();
  }

  // The window's content as the X server has it.
  std::vector<Pixel> screenshot(int w, int h) {
    std::vector<Pixel> out;
    Display* display = glfwGetX11Display();
    XSync(display, False);
    XImage* image = XGetImage(display, glfwGetX11Window(window_), 0, 0, w, h, AllPlanes, ZPixmap);
    if (!image) return out;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        out.push_back({int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)});
      }
    XDestroyImage(image);
    return out;
  }

  // Renders nothing new until the server shows the expected pixel (presentation is queued).
  std::vector<Pixel> settle(int w, int h, int x, int y, Pixel want) {
    std::vector<Pixel> shot;
    for (int i = 0; i < 40; ++i) {
      shot = screenshot(w, h);
      if (!shot.empty() && shot[y * w + x] == want) break;
      EXPECT_TRUE(renderer_->render(std::nullopt));
      pump();
    }
    return shot;
  }

  static void expect_quadrants(const std::vector<Pixel>& shot, int w, int h) {
    ASSERT_EQ(shot.size(), std::size_t(w * h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool right = x >= w / 2, bottom = y >= h / 2;
        const Pixel want = bottom ? (right ? Pixel{255, 255, 255} : Pixel{0, 0, 255})
                                  : (right ? Pixel{0, 255, 0} : Pixel{255, 0, 0});
        ASSERT_EQ(shot[y * w + x], want) << "at " << x << ", " << y;
      }
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::optional<HeldSegments> held_;
  GLFWwindow* window_ = nullptr;
  std::unique_ptr<GpuRenderer> renderer_;
  std::vector<std::string> messages_;
};

TEST_P(WindowFrame, ShowsAKnownFrameResizesInFullAndIdlesUnchanged) {
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  renderer_->resize(w, h);
  ASSERT_TRUE(renderer_->configured());
  EXPECT_EQ(renderer_->surface().presents_through_shared_memory(), GetParam().shared_memory);
  ASSERT_TRUE(renderer_->render(quadrants(float(w), float(h))));
  expect_quadrants(settle(w, h, w - 1, h - 1, {255, 255, 255}), w, h);

  // A resize rebuilds the target; the forced full frame covers the whole new size.
  glfwSetWindowSize(window_, 220, 170);
  for (int i = 0; i < 50; ++i) {
    pump();
    glfwGetFramebufferSize(window_, &w, &h);
    if (w == 220 && h == 170) break;
  }
  ASSERT_EQ(w, 220);
  ASSERT_EQ(h, 170);
  renderer_->resize(w, h);
  ASSERT_TRUE(renderer_->render(quadrants(float(w), float(h))));
  const auto resized = settle(w, h, w - 1, h - 1, {255, 255, 255});
  expect_quadrants(resized, w, h);

  // With nothing new the same picture is presented again.
  const auto presents = renderer_->surface().present_count();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(renderer_->render(std::nullopt));
  pump();
  EXPECT_EQ(renderer_->surface().present_count(), presents + 3);
  EXPECT_EQ(screenshot(w, h), resized);
  EXPECT_EQ(renderer_->surface().presents_through_shared_memory(), GetParam().shared_memory);
}

// Through shared memory an unchanged frame is not put again: what another client painted over
// the window stays, until the window is exposed and the picture is put again.
TEST_P(WindowFrame, AnUnchangedFrameIsPutAgainOnlyOnceTheWindowIsExposed) {
  if (!GetParam().shared_memory) GTEST_SKIP() << "a swapchain presents every frame";
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  renderer_->resize(w, h);
  ASSERT_TRUE(renderer_->render(quadrants(float(w), float(h))));
  const auto shown = settle(w, h, w - 1, h - 1, {255, 255, 255});
  expect_quadrants(shown, w, h);
  Display* other = XOpenDisplay(xvfb_->display()->c_str());
  ASSERT_NE(other, nullptr);
  const ::Window xid = glfwGetX11Window(window_);
  GC gc = XCreateGC(other, xid, 0, nullptr);
  XSetForeground(other, gc, 0);
  XFillRectangle(other, xid, gc, 0, 0, w, h);
  XFreeGC(other, gc);
  XSync(other, False);
  XCloseDisplay(other);

  const auto presents = renderer_->surface().present_count();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(renderer_->render(std::nullopt));
  EXPECT_EQ(renderer_->surface().present_count(), presents + 3);
  const auto painted = screenshot(w, h);
  ASSERT_FALSE(painted.empty());
  EXPECT_EQ(painted[(h - 1) * w + w - 1], (Pixel{0, 0, 0}));

  renderer_->window_exposed();
  ASSERT_TRUE(renderer_->render(std::nullopt));
  EXPECT_EQ(screenshot(w, h), shown);
}

// A window sized beyond the device's largest texture (by another client, here by GLFW): the
// picture is cut to what the device holds, frames go on, and an ordinary size after it is drawn
// in full.
TEST_P(WindowFrame, AWindowLargerThanTheDeviceIsCut) {
  auto size_to = [this](int want_w, int want_h) {
    glfwSetWindowSize(window_, want_w, want_h);
    int w = 0, h = 0;
    for (int i = 0; i < 50; ++i) {
      pump();
      glfwGetFramebufferSize(window_, &w, &h);
      if (w == want_w && h == want_h) break;
    }
    EXPECT_EQ(w, want_w);
    EXPECT_EQ(h, want_h);
    renderer_->resize(w, h);
    for (int i = 0; i < 3; ++i) {
      auto status = renderer_->render(quadrants(float(w), float(h)));
      ASSERT_TRUE(status) << status.error().message();
    }
  };
  for (auto [w, h] : {std::pair{32000, 2}, {17000, 100}, {100, 16385}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    size_to(w, h);
  }
  size_to(220, 170);
  expect_quadrants(settle(220, 170, 219, 169, {255, 255, 255}), 220, 170);
  EXPECT_EQ(renderer_->surface().presents_through_shared_memory(), GetParam().shared_memory);
}

// A window destroyed by someone else: within a few frames the surface is lost, as the swapchain
// reports it, and no error reaches the X error handler (which would end the program).
TEST_P(WindowFrame, AWindowDestroyedBehindTheRenderersBack) {
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  renderer_->resize(w, h);
  ASSERT_TRUE(renderer_->render(quadrants(float(w), float(h))));
  static int x_errors = 0;
  x_errors = 0;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return ++x_errors, 0; });
  Display* other = XOpenDisplay(xvfb_->display()->c_str());
  ASSERT_NE(other, nullptr);
  XDestroyWindow(other, glfwGetX11Window(window_));
  XSync(other, False);
  XCloseDisplay(other);
  std::vector<FrameStatus> seen;
  for (int i = 0; i < 6; ++i) {
    auto status = renderer_->render(quadrants(float(w), float(h)));
    ASSERT_TRUE(status) << status.error().message();
    seen.push_back(*status);
    pump();
  }
  EXPECT_EQ(x_errors, 0);
  EXPECT_EQ(seen.back(), FrameStatus::surface_lost);
  EXPECT_TRUE(renderer_->surface().lost());
  // GLFW's own clean-up of the window meets the missing window.
  glfwDestroyWindow(window_);
  window_ = nullptr;
  XSync(glfwGetX11Display(), False);
  XSetErrorHandler(previous);
}

INSTANTIATE_TEST_SUITE_P(Servers, WindowFrame, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrafel::renderer
