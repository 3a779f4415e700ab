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

#include "support/program.hpp"
#include "support/x11_client.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ostrafel::chooser::ChooserLayout;
namespace colour = ostrafel::chooser::colour;

using ostrafel::testing::clean;
using ostrafel::testing::kLavapipe;
using ostrafel::testing::near;
using ostrafel::testing::Program;
using ostrafel::testing::rgb;
using ostrafel::testing::Rgb;
using ostrafel::testing::Screen;
using ostrafel::testing::str;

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
    return near(screen.at(p.border_x, p.y), rgb(border)) &&
           near(screen.at(p.fill_x, p.y), rgb(fill));
  };
  bool drawn = screen.wait_for([&] {
    return near(screen.at(4, 4), background) &&
           box_is(box0, colour::BorderSelected, colour::FillSelected) &&
           box_is(box1, colour::Border, colour::Fill);
  });
  ASSERT_TRUE(drawn) << "background " << str(screen.at(4, 4)) << ", box 0 "
                     << str(screen.at(box0.border_x, box0.y)) << "/"
                     << str(screen.at(box0.fill_x, box0.y)) << ", box 1 "
                     << str(screen.at(box1.border_x, box1.y)) << "/"
                     << str(screen.at(box1.fill_x, box1.y)) << "\n"
                     << program.stderr_text();
  EXPECT_TRUE(near(screen.at(screen.width() - 3, screen.height() - 3), background));

  // The texts leave pixels inside their line boxes.
  const int cx = int(l.cx);
  EXPECT_GT(screen.differing(cx - 120, int(l.title_y()), cx + 120, int(l.title_y() + 34 * 1.2f),
                             background),
            100);
  EXPECT_GT(
      screen.differing(cx - 120, int(l.prompt_y()), cx + 120, int(l.prompt_y() + 24), background),
      100);
  for (int n = 0; n < 2; ++n) {
    EXPECT_GT(screen.differing(cx - 100, int(l.label_y(n)), cx + 100, int(l.label_y(n) + 28 * 1.2f),
                               rgb(n == 0 ? colour::FillSelected : colour::Fill)),
              100)
        << "label " << n;
  }
  EXPECT_GT(screen.differing(cx - 170, int(l.hint_y()), cx + 170, int(l.hint_y() + 18), background),
            100);
  EXPECT_GT(screen.differing(cx - 40, int(l.quit_hint_y()), cx + 40, int(l.quit_hint_y() + 18),
                             background),
            30);
  // Nothing is drawn between the prompt and the first box.
  EXPECT_EQ(screen.differing(0, int(l.prompt_y() + 26), screen.width(), int(l.boxes[0].y0) - 1,
                             background),
            0);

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
  })) << "box 1 "
      << str(screen.at(box1.border_x, box1.y)) << "/" << str(screen.at(box1.fill_x, box1.y));

  // Tab moves the selection to box 1 and drops the hover.
  screen.key("Tab");
  EXPECT_TRUE(screen.wait_for([&] {
    return box_is(box1, colour::BorderSelected, colour::FillSelected) &&
           box_is(box0, colour::Border, colour::Fill);
  })) << "box 0 "
      << str(screen.at(box0.border_x, box0.y)) << "/" << str(screen.at(box0.fill_x, box0.y))
      << ", box 1 " << str(screen.at(box1.border_x, box1.y)) << "/"
      << str(screen.at(box1.fill_x, box1.y));

  screen.key("Escape");
  auto status = program.wait_exit(10s);
  ASSERT_TRUE(status) << "the program did not end after Escape\n" << program.stderr_text();
  EXPECT_EQ(*status, 0) << program.stderr_text();
  EXPECT_TRUE(clean(program.stderr_text())) << program.stderr_text();
}

// Both editions count as installed, so a pick reaches the Lua application's start without the
// network; with no launch script there, the error is logged and the program ends with status 1.
// Enter picks the selected box 0; a click picks box 1.
TEST_F(ChooserX11Test, APickThatCannotStartEndsWithStatusOne) {
  for (int option = 0; option < 2; ++option) {
    SCOPED_TRACE(option);
    ostrafel::testing::ProgramOptions options;
    options.prepare = [](const fs::path& folder) {
      for (const char* edition : {"Ostrafel1", "Ostrafel2"}) {
        fs::create_directories(folder / "data" / edition);
        std::ofstream(folder / "data" / edition / "ostrafel.version") << "0.3.7";
      }
    };
    Program program(options);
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
      ASSERT_TRUE(screen.wait_for(
          [&] { return near(screen.at(b1.fill_x, b1.y), rgb(colour::FillHovered)); }));
      screen.click();
    }
    auto status = program.wait_exit(10s);
    ASSERT_TRUE(status) << "the program did not end after the pick\n" << program.stderr_text();
    EXPECT_EQ(*status, 1);
    auto err = program.stderr_text();
    EXPECT_NE(err.find("No such file or directory (os error 2)"), std::string::npos) << err;
    EXPECT_EQ(err.find("Installation failed"), std::string::npos) << err;
    EXPECT_TRUE(clean(err)) << err;
  }
}

}  // namespace
