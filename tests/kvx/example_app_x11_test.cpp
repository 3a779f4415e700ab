// The program started as `ostrafel vrx1` in a copy of the example application, under a private X
// server and drawn by lavapipe: the image, the rectangle and the text in screenshots, the
// rectangle's new colour after a key sent with xdotool, and the exit on Escape.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "textures/image_fixtures.hpp"

// Last: the X headers define macros (None, Success, ...) that clash with our names.
#include <X11/Xutil.h>

#include "support/x11_client.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

struct Rgb {
  int r = 0, g = 0, b = 0;
};
bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
}
std::string str(Rgb c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// `ostrafel vrx1` in a scratch copy of the example application with a 2 x 2 image (red, green /
// blue, white) beside it; killed when the test ends without it having ended.
class ExampleProgram {
 public:
  ExampleProgram() {
    char dir[] = "/tmp/ostrafel-example-XXXXXX";
    if (!mkdtemp(dir)) return;
    folder_ = dir;
    fs::copy(OSTRAFEL_EXAMPLE_APP, folder_ / "app", fs::copy_options::recursive);
    ostrafel::fixtures::PngSpec spec;
    spec.width = spec.height = 2;
    spec.pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    auto png = ostrafel::fixtures::encode_png(spec);
    std::ofstream(folder_ / "app" / "image.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir((folder_ / "app").c_str()) != 0) _exit(126);
      int out = open((folder_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((folder_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) dup2(out, 1);
      if (err >= 0) dup2(err, 2);
      setenv("VK_ICD_FILENAMES", kLavapipe, 1);
      setenv("VK_DRIVER_FILES", kLavapipe, 1);
      setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
      // The Vulkan driver leaves allocations at exit that no suppression can name.
      std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
      asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
      execl(OSTRAFEL_PROGRAM, OSTRAFEL_PROGRAM, "vrx1", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ExampleProgram() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  ExampleProgram(const ExampleProgram&) = delete;
  ExampleProgram& operator=(const ExampleProgram&) = delete;

  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  std::string text(const char* name) const {
    std::ifstream in(folder_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Screenshots of the program's window.
class Shots {
 public:
  explicit Shots(Window w) : display_(XOpenDisplay(nullptr)), window_(w) {
    XWindowAttributes a;
    XGetWindowAttributes(display_, w, &a);
    width_ = a.width;
    height_ = a.height;
    Window child;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x_, &y_, &child);
  }
  ~Shots() {
    if (image_) XDestroyImage(image_);
    XCloseDisplay(display_);
  }
  Shots(const Shots&) = delete;
  Shots& operator=(const Shots&) = delete;

  Rgb at(int x, int y) const {
    unsigned long p = XGetPixel(image_, x, y);
    return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
  }
  int count(int x0, int y0, int x1, int y1, Rgb c) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += near(at(x, y), c);
    return n;
  }
  bool wait_for(const std::function<bool()>& check, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      if (grab() && check()) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // Keys go to the window under the pointer (there is no window manager to focus one).
  void key(const std::string& name) {
    run("xdotool mousemove " + std::to_string(x_ + 400) + " " + std::to_string(y_ + 300));
    run("xdotool key " + name);
  }

 private:
  bool grab() {
    if (image_) XDestroyImage(image_);
    image_ = XGetImage(display_, window_, 0, 0, width_, height_, AllPlanes, ZPixmap);
    return image_ != nullptr;
  }
  static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

  Display* display_;
  Window window_;
  int width_ = 0, height_ = 0, x_ = 0, y_ = 0;
  XImage* image_ = nullptr;
};

class ExampleAppX11Test : public ostrafel::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(kLavapipe)) GTEST_SKIP() << "lavapipe is not installed";
  }
};

TEST_F(ExampleAppX11Test, ShowsTheImageTheTextAndTheRecolouredRectangle) {
  ExampleProgram program;
  ostrafel::testing::X11Client x;
  ASSERT_TRUE(x);
  auto window = x.wait_for_window("Kelvane 1", 20s);
  ASSERT_TRUE(window) << "no window titled Kelvane 1 appeared\n" << program.text("stderr");
  Shots shots(*window);
  const Rgb background{0x20, 0x20, 0x60}, red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255},
      white{255, 255, 255}, yellow{255, 255, 0};
  // The image's four pixels, each stretched over a quarter of the 64 x 64 quad at (10, 10).
  auto drawn = [&] {
    return near(shots.at(400, 300), background) && near(shots.at(20, 20), red) &&
           near(shots.at(64, 20), green) && near(shots.at(20, 64), blue) &&
           near(shots.at(64, 64), white) && near(shots.at(132, 42), red);
  };
  ASSERT_TRUE(shots.wait_for(drawn)) << "background " << str(shots.at(400, 300)) << ", image "
                                     << str(shots.at(20, 20)) << " " << str(shots.at(64, 20)) << " "
                                     << str(shots.at(20, 64)) << " " << str(shots.at(64, 64))
                                     << ", rectangle " << str(shots.at(132, 42)) << "\n"
                                     << program.text("stderr");
  // The text's line box (90 to 122 below the top): white and green glyph pixels.
  EXPECT_GT(shots.count(10, 90, 400, 122, white), 40);
  EXPECT_GT(shots.count(10, 90, 400, 122, green), 40);
  EXPECT_EQ(shots.count(10, 130, 800, 600, white), 0);

  shots.key("c");
  EXPECT_TRUE(shots.wait_for([&] { return near(shots.at(132, 42), yellow); }))
      << "rectangle " << str(shots.at(132, 42));
  EXPECT_TRUE(near(shots.at(20, 20), red));

  shots.key("Escape");
  auto status = program.wait_exit(10s);
  ASSERT_TRUE(status) << "the program did not end after Escape\n" << program.text("stderr");
  EXPECT_EQ(*status, 0) << program.text("stderr");
  EXPECT_NE(program.text("stdout").find("init example\n"), std::string::npos) << program.text("stdout");
}

}  // namespace
