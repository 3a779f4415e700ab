// The program with no arguments under a private X server, drawn by lavapipe: the chooser's
// pixels in screenshots, pointer and keys sent with XTEST (xdotool), and the exit statuses of
// Escape and of a pick that cannot start its edition.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "chooser/chooser.hpp"

// Last: the X headers define macros (None, Success, ...) that clash with our names.
#include <X11/Xutil.h>

#include "support/x11_client.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ostrafel::chooser::ChooserLayout;
namespace colour = ostrafel::chooser::colour;

constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

struct Rgb {
  int r = 0, g = 0, b = 0;
};
// Colours are RGBA with red in the low byte.
Rgb rgb(std::uint32_t c) { return {int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)}; }
bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
}
std::string str(Rgb c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// Under the sanitizers a report would also end the program with status 1.
bool clean(const std::string& err) {
  return err.find("runtime error") == std::string::npos && err.find("Sanitizer") == std::string::npos;
}

// The program in a scratch folder with no launch script and its own data folder; killed when
// the test ends without it having ended.
class Program {
 public:
  Program() {
    char dir[] = "/tmp/ostrafel-chooser-XXXXXX";
    if (mkdtemp(dir)) folder_ = dir;
    // Both editions count as installed, so a pick reaches the Lua application's start without
    // the network; the host is never asked.
    for (const char* edition : {"Ostrafel1", "Ostrafel2"}) {
      fs::create_directories(folder_ / "data" / edition);
      std::ofstream(folder_ / "data" / edition / "ostrafel.version") << "0.3.7";
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(folder_.c_str()) != 0) _exit(126);
      int err = open((folder_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      setenv("VK_ICD_FILENAMES", kLavapipe, 1);
      setenv("VK_DRIVER_FILES", kLavapipe, 1);
      setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
      setenv("OSTRAFEL_REPO_RAW_BASE", "https://127.0.0.1:1", 1);
      setenv("OSTRAFEL_REPO_ARCHIVE_BASE", "https://127.0.0.1:1", 1);
      // The Vulkan driver leaves allocations at exit that no suppression can name.
      std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
      asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
      execl(OSTRAFEL_PROGRAM, OSTRAFEL_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, waiting up to the timeout; none when it is still running (or was killed).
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
  std::string stderr_text() const {
    std::ifstream in(folder_ / "stderr");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // User and system CPU time so far, in clock ticks.
  long cpu_ticks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto after = text.rfind(')');
    if (after == std::string::npos) return -1;
    std::istringstream fields(text.substr(after + 2));
    std::string f;
    long utime = 0, stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> f;
    fields >> utime >> stime;
    return utime + stime;
  }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Screenshots of one window and pointer and key input through xdotool.
class Screen {
 public:
  explicit Screen(Window w) : display_(XOpenDisplay(nullptr)), window_(w) {
    XWindowAttributes a;
    XGetWindowAttributes(display_, w, &a);
    width_ = a.width;
    height_ = a.height;
    Window child;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x_, &y_, &child);
  }
  ~Screen() {
    if (image_) XDestroyImage(image_);
    XCloseDisplay(display_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  bool grab() {
    if (image_) XDestroyImage(image_);
    image_ = XGetImage(display_, window_, 0, 0, width_, height_, AllPlanes, ZPixmap);
    return image_ != nullptr;
  }
  Rgb at(int x, int y) const {
    unsigned long p = XGetPixel(image_, x, y);
    return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
  }
  // Pixels of the rectangle that differ from the colour.
  int differing(int x0, int y0, int x1, int y1, Rgb c) const {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) n += !near(at(x, y), c);
    }
    return n;
  }
  // Screenshots until the check holds, up to the timeout.
  bool wait_for(const std::function<bool()>& check, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      if (grab() && check()) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  void move_pointer(float x, float y) {
    run("xdotool mousemove " + std::to_string(x_ + int(x)) + " " + std::to_string(y_ + int(y)));
  }
  void key(const std::string& name) { run("xdotool key " + name); }
  void click() { run("xdotool click 1"); }

 private:
  static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

  Display* display_;
  Window window_;
  int width_ = 0, height_ = 0, x_ = 0, y_ = 0;
  XImage* image_ = nullptr;
};

class ChooserX11Test : public ostrafel::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(kLavapipe)) GTEST_SKIP() << "lavapipe is not installed";
  }
  // The program's window, once it has appeared.
  static void open_screen(const Program& program, std::unique_ptr<Screen>& screen) {
    ostrafel::testing::X11Client x;
    ASSERT_TRUE(x);
    auto window = x.wait_for_window("Ostrafel", 15s);
    ASSERT_TRUE(window) << "no window titled Ostrafel appeared\n" << program.stderr_text();
    screen = std::make_unique<Screen>(*window);
  }
};

// Pixel positions of one box: a border pixel on the left edge and a fill pixel left of the label.
struct BoxProbe {
  int border_x, fill_x, y;
};
BoxProbe probe(const ChooserLayout& l, int option) {
  const auto& b = l.boxes[option];
  int y = int((b.y0 + b.y1) / 2);
  return {int(std::ceil(b.x0)), int(std::ceil(b.x0)) + 10, y};
}

TEST_F(ChooserX11Test, ShowsTheChooserAndFollowsPointerAndKeys) {
  Program program;
  std::unique_ptr<Screen> shown;
  ASSERT_NO_FATAL_FAILURE(open_screen(program, shown));
  Screen& screen = *shown;
  const auto l = ChooserLayout::of(float(screen.width()), float(screen.height()));
  const Rgb background = rgb(colour::Background);
  ASSERT_EQ(str(background), "#121419");
  const auto box0 = probe(l, 0), box1 = probe(l, 1);

  // Out of the boxes first: the pointer may have started over one.
  screen.move_pointer(4, 4);
  auto box_is = [&](const BoxProbe& p, std::uint32_t border, std::uint32_t fill) {
    return near(screen.at(p.border_x, p.y), rgb(border)) && near(screen.at(p.fill_x, p.y), rgb(fill));
  };
  bool drawn = screen.wait_for([&] {
    return near(screen.at(4, 4), background) &&
           box_is(box0, colour::BorderSelected, colour::FillSelected) &&
           box_is(box1, colour::Border, colour::Fill);
  });
  ASSERT_TRUE(drawn) << "background " << str(screen.at(4, 4)) << ", box 0 "
                     << str(screen.at(box0.border_x, box0.y)) << "/" << str(screen.at(box0.fill_x, box0.y))
                     << ", box 1 " << str(screen.at(box1.border_x, box1.y)) << "/"
                     << str(screen.at(box1.fill_x, box1.y)) << "\n"
                     << program.stderr_text();
  EXPECT_TRUE(near(screen.at(screen.width() - 3, screen.height() - 3), background));

  // The texts leave pixels inside their line boxes.
  const int cx = int(l.cx);
  EXPECT_GT(screen.differing(cx - 120, int(l.title_y()), cx + 120, int(l.title_y() + 34 * 1.2f), background), 100);
  EXPECT_GT(screen.differing(cx - 120, int(l.prompt_y()), cx + 120, int(l.prompt_y() + 24), background), 100);
  for (int n = 0; n < 2; ++n) {
    EXPECT_GT(screen.differing(cx - 100, int(l.label_y(n)), cx + 100, int(l.label_y(n) + 28 * 1.2f),
                               rgb(n == 0 ? colour::FillSelected : colour::Fill)),
              100)
        << "label " << n;
  }
  EXPECT_GT(screen.differing(cx - 170, int(l.hint_y()), cx + 170, int(l.hint_y() + 18), background), 100);
  EXPECT_GT(screen.differing(cx - 40, int(l.quit_hint_y()), cx + 40, int(l.quit_hint_y() + 18), background), 30);
  // Nothing is drawn between the prompt and the first box.
  EXPECT_EQ(screen.differing(0, int(l.prompt_y() + 26), screen.width(), int(l.boxes[0].y0) - 1, background), 0);

  // Left alone, it draws nothing and uses almost no CPU.
  long before = program.cpu_ticks();
  std::this_thread::sleep_for(5s);
  long used = program.cpu_ticks() - before;
  EXPECT_LE(used, sysconf(_SC_CLK_TCK) / 10) << "CPU ticks used in 5 s of idling";

  // Hovering box 1 changes its colours; the selection stays on box 0.
  screen.move_pointer(l.cx, (l.boxes[1].y0 + l.boxes[1].y1) / 2);
  EXPECT_TRUE(screen.wait_for([&] {
    return box_is(box1, colour::BorderHovered, colour::FillHovered) &&
           box_is(box0, colour::BorderSelected, colour::FillSelected);
  })) << "box 1 " << str(screen.at(box1.border_x, box1.y)) << "/" << str(screen.at(box1.fill_x, box1.y));

  // Tab moves the selection to box 1 and drops the hover.
  screen.key("Tab");
  EXPECT_TRUE(screen.wait_for([&] {
    return box_is(box1, colour::BorderSelected, colour::FillSelected) &&
           box_is(box0, colour::Border, colour::Fill);
  })) << "box 0 " << str(screen.at(box0.border_x, box0.y)) << "/" << str(screen.at(box0.fill_x, box0.y))
      << ", box 1 " << str(screen.at(box1.border_x, box1.y)) << "/" << str(screen.at(box1.fill_x, box1.y));

  screen.key("Escape");
  auto status = program.wait_exit(10s);
  ASSERT_TRUE(status) << "the program did not end after Escape\n" << program.stderr_text();
  EXPECT_EQ(*status, 0) << program.stderr_text();
  EXPECT_TRUE(clean(program.stderr_text())) << program.stderr_text();
}

// The pick starts the installer for that edition's folder, which finds it installed; the Lua
// application cannot start there, so the error is logged and the program ends with status 1.
// Enter picks the selected box 0; a click picks box 1.
TEST_F(ChooserX11Test, APickThatCannotStartEndsWithStatusOne) {
  for (int option = 0; option < 2; ++option) {
    SCOPED_TRACE(option);
    Program program;
    std::unique_ptr<Screen> shown;
    ASSERT_NO_FATAL_FAILURE(open_screen(program, shown));
    Screen& screen = *shown;
    const auto l = ChooserLayout::of(float(screen.width()), float(screen.height()));
    ASSERT_TRUE(screen.wait_for([&] { return near(screen.at(4, 4), rgb(colour::Background)); }));
    if (option == 0) {
      screen.key("Return");
    } else {
      const auto b1 = probe(l, 1);
      // From elsewhere: a pointer already there would send no motion.
      screen.move_pointer(4, 4);
      screen.move_pointer(l.cx, float(b1.y));
      ASSERT_TRUE(screen.wait_for([&] { return near(screen.at(b1.fill_x, b1.y), rgb(colour::FillHovered)); }));
      screen.click();
    }
    auto status = program.wait_exit(10s);
    ASSERT_TRUE(status) << "the program did not end after the pick\n" << program.stderr_text();
    EXPECT_EQ(*status, 1);
    auto err = program.stderr_text();
    EXPECT_NE(err.find(option == 0 ? "/data/Ostrafel1" : "/data/Ostrafel2"), std::string::npos) << err;
    EXPECT_EQ(err.find(option == 0 ? "/data/Ostrafel2" : "/data/Ostrafel1"), std::string::npos) << err;
    EXPECT_EQ(err.find("Installation failed"), std::string::npos) << err;
    EXPECT_TRUE(clean(err)) << err;
  }
}

}  // namespace
