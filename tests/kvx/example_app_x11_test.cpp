// The program started as `ostrafel vrx1` in a copy of the example application, under a private X
// server and drawn by lavapipe: the image, the rectangle and the text in screenshots, the
// rectangle's new colour after a key sent with xdotool, and the exit on Escape.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "textures/image_fixtures.hpp"

// Last: the X headers define macros (None, Success, ...) that clash with our names.
#include "support/program.hpp"
#include "support/x11_client.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ostrafel::testing::near;
using ostrafel::testing::Rgb;
using ostrafel::testing::str;

// `ostrafel vrx1` in a scratch copy of the example application with a 2 x 2 image (red, green /
// blue, white) beside it.
ostrafel::testing::ProgramOptions example_app() {
  ostrafel::testing::ProgramOptions options;
  options.args = {"vrx1"};
  options.copy_from = OSTRAFEL_EXAMPLE_APP;
  options.prepare = [](const fs::path& folder) {
    ostrafel::fixtures::PngSpec spec;
    spec.width = spec.height = 2;
    spec.pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    auto png = ostrafel::fixtures::encode_png(spec);
    std::ofstream(folder / "image.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  };
  return options;
}

class ExampleAppX11Test : public ostrafel::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(ostrafel::testing::kLavapipe)) GTEST_SKIP() << "lavapipe is not installed";
  }
};

TEST_F(ExampleAppX11Test, ShowsTheImageTheTextAndTheRecolouredRectangle) {
  ostrafel::testing::Program program(example_app());
  ostrafel::testing::X11Client x;
  ASSERT_TRUE(x);
  auto window = x.wait_for_window("Kelvane 1", 20s);
  ASSERT_TRUE(window) << "no window titled Kelvane 1 appeared\n" << program.stderr_text();
  ostrafel::testing::Screen shots(*window);
  const Rgb background{0x20, 0x20, 0x60}, red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255},
      white{255, 255, 255}, yellow{255, 255, 0};
  // The image's four pixels, each stretched over a quarter of the 64 x 64 quad at (10, 10).
  auto drawn = [&] {
    return near(shots.at(400, 300), background) && near(shots.at(20, 20), red) &&
           near(shots.at(64, 20), green) && near(shots.at(20, 64), blue) &&
           near(shots.at(64, 64), white) && near(shots.at(132, 42), red);
  };
  ASSERT_TRUE(shots.wait_for(drawn))
      << "background " << str(shots.at(400, 300)) << ", image " << str(shots.at(20, 20)) << " "
      << str(shots.at(64, 20)) << " " << str(shots.at(20, 64)) << " " << str(shots.at(64, 64))
      << ", rectangle " << str(shots.at(132, 42)) << "\n"
      << program.stderr_text();
  // The text's line box (90 to 122 below the top): white and green glyph pixels.
  auto matching = [&](int x0, int y0, int x1, int y1, Rgb c) {
    return (x1 - x0) * (y1 - y0) - shots.differing(x0, y0, x1, y1, c);
  };
  EXPECT_GT(matching(10, 90, 400, 122, white), 40);
  EXPECT_GT(matching(10, 90, 400, 122, green), 40);
  EXPECT_EQ(matching(10, 130, 800, 600, white), 0);

  // Keys go to the window under the pointer (there is no window manager to focus one).
  shots.move_pointer(400, 300);
  shots.key("c");
  EXPECT_TRUE(shots.wait_for([&] { return near(shots.at(132, 42), yellow); }))
      << "rectangle " << str(shots.at(132, 42));
  EXPECT_TRUE(near(shots.at(20, 20), red));

  shots.key("Escape");
  auto status = program.wait_exit(10s);
  ASSERT_TRUE(status) << "the program did not end after Escape\n" << program.stderr_text();
  EXPECT_EQ(*status, 0) << program.stderr_text();
  EXPECT_NE(program.stdout_text().find("init example\n"), std::string::npos)
      << program.stdout_text();
}

}  // namespace
