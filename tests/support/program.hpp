// The real program under test: started in a scratch folder of its own with lavapipe as its only
// Vulkan driver, its standard output and error kept in files, and killed when the test ends
// before it did. Screen takes screenshots of one of its windows and sends input with xdotool.
// Include after the project's own headers: the X headers define macros (None, Success, ...).
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/time_limit.hpp"

namespace ostrafel::testing {

inline constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

struct Rgb {
  int r = 0, g = 0, b = 0;
};
// Colours are RGBA with red in the low byte.
inline Rgb rgb(std::uint32_t c) {
  return {int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)};
}
inline bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2;
}
inline std::string str(Rgb c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// Under the sanitizers a report would also end the program with status 1.
inline bool clean(const std::string& err) {
  return err.find("runtime error") == std::string::npos &&
         err.find("Sanitizer") == std::string::npos;
}

struct ProgramOptions {
  std::vector<std::string> args;
  // Copied into the scratch folder (the program's current folder) before it starts.
  std::optional<std::filesystem::path> copy_from;
  // Runs on the scratch folder after the copy, before the program starts.
  std::function<void(const std::filesystem::path&)> prepare;
  // Set in the program's environment after everything above.
  std::vector<std::pair<std::string, std::string>> env;
};

class Program {
 public:
  explicit Program(ProgramOptions options = {}) {
    namespace fs = std::filesystem;
    char dir[] = "/tmp/ostrafel-program-XXXXXX";
    if (mkdtemp(dir)) folder_ = dir;
    if (options.copy_from) fs::copy(*options.copy_from, folder_, fs::copy_options::recursive);
    if (options.prepare) options.prepare(folder_);
    std::vector<std::string> argv_text{OSTRAFEL_PROGRAM};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out_path = (folder_ / "stdout").string(), err_path = (folder_ / "stderr").string();
    std::string data = (folder_ / "data").string();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(folder_.c_str()) != 0) _exit(126);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) dup2(out, 1);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      setenv("VK_ICD_FILENAMES", kLavapipe, 1);
      setenv("VK_DRIVER_FILES", kLavapipe, 1);
      setenv("XDG_DATA_HOME", data.c_str(), 1);
      // The leak check at exit is off unless the test asks for it in `env`, as the kvx window
      // tests' one-frame run does: the others end the program in ways (signals, servers that
      // go) whose leftovers they do not set out to judge.
      std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
      asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
      for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
      execv(OSTRAFEL_PROGRAM, argv.data());
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The exit status, waiting up to the timeout (test::hang_limit); none when it is still running
  // (or was killed).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    reap_within(test::hang_limit(timeout));
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  // Whether it still runs after the wait, which expects it to (so only scaled).
  bool runs_for(std::chrono::milliseconds wait) { return !reap_within(test::scaled(wait)); }
  // The signal that ended it, waiting up to the timeout; none when it still runs or exited.
  std::optional<int> wait_signalled(std::chrono::milliseconds timeout) {
    wait_exit(timeout);
    if (!status_ || !WIFSIGNALED(*status_)) return std::nullopt;
    return WTERMSIG(*status_);
  }
  std::string stdout_text() const { return read(folder_ / "stdout"); }
  std::string stderr_text() const { return read(folder_ / "stderr"); }
  // Waits up to the timeout (test::hang_limit) for standard output (standard error) to hold the
  // text.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_for_text(folder_ / "stdout", text, timeout);
  }
  bool wait_for_error_output(const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_for_text(folder_ / "stderr", text, timeout);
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
  static bool wait_for_text(const std::filesystem::path& p, const std::string& text,
                            std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + test::hang_limit(timeout);
    do {
      if (read(p).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // Whether it ended within the wait.
  bool reap_within(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_.has_value();
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path folder_;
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
  // Screenshots until the check holds, up to the timeout (test::hang_limit).
  bool wait_for(const std::function<bool()>& check,
                std::chrono::milliseconds timeout = test::kHangFloor) {
    auto deadline = std::chrono::steady_clock::now() + test::hang_limit(timeout);
    do {
      if (grab() && check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  void move_pointer(float x, float y) {
    run("xdotool mousemove " + std::to_string(x_ + int(x)) + " " + std::to_string(y_ + int(y)));
  }
  void key(const std::string& name) { run("xdotool key " + name); }
  // Types the text (no single quotes in it) to the focused window, a key each `delay`.
  void type(const std::string& text, std::chrono::milliseconds delay) {
    run("xdotool type --delay " + std::to_string(delay.count()) + " -- '" + text + "'");
  }
  void click() { run("xdotool click 1"); }

 private:
  static void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  Display* display_;
  Window window_;
  int width_ = 0, height_ = 0, x_ = 0, y_ = 0;
  XImage* image_ = nullptr;
};

}  // namespace ostrafel::testing
