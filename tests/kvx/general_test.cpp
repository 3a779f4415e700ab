/*
 * Checks three parts of the general API. The first is milliseconds_since_epoch and how it rounds.
 * The second is open_url, which returns a variant, tested against a fake opener that records each
 * URL and can be set to fail. The third is the Lua bindings DpiAware, GetTime and TakeScreenshot.
 * The Lua tests get these bindings as globals in SetUp. They then read back the text of run, which
 * is "ok:" or "err:" followed by the results.
 */
#include "kvx/api/general.hpp"

#include <gmock/gmock.h>

#include "support/lua_fixture.hpp"
#include "support/fake_url_opener.hpp"
#include "util/log.hpp"

namespace ostrafel::kvx::api {
namespace {

using std::chrono::system_clock;

// The cut goes toward zero, not down. For example, -1 ns gives 0 and -1.5 ms gives -1, where
// flooring would give -1 and -2.
TEST(GeneralTest, TimeIsWholeMillisecondsCutTowardZero) {
  struct Case {
    std::int64_t nanoseconds;
    double ms;
  };
  const Case cases[] = {
      {0, 0},  {1'999'999, 1},   {1'700'000'000'123'456'789, 1'700'000'000'123},
      {-1, 0}, {-1'500'000, -1}, {-5'000'000'000, -5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanoseconds);
    system_clock::time_point t{std::chrono::duration_cast<system_clock::duration>(
        std::chrono::nanoseconds(c.nanoseconds))};
    EXPECT_EQ(milliseconds_since_epoch(t), c.ms);
  }
}

TEST(GeneralTest, OpenUrlAnswersOnlyWhenNoHandlerStarted) {
  ostrafel::testing::FakeUrlOpener opener;
  // Index 0 is the answer when nothing failed. When the opener fails, the result holds the
  // std::string alternative with a fixed message. The opener records both URLs, the failed one
  // included, and passes 'a b' through unchanged.
  EXPECT_EQ(open_url(opener, "kvx://kvxbin/1").index(), 0u);
  opener.fails = true;
  EXPECT_EQ(std::get<std::string>(open_url(opener, "a b")), "Unable to open url!");
  EXPECT_EQ(opener.urls, (std::vector<std::string>{"kvx://kvxbin/1", "a b"}));
}

class GeneralLuaTest : public testing::LuaFixture {
 protected:
  // LuaFixture::SetUp must run first so that the state exists before the three globals are set in
  // it.
  void SetUp() override {
    LuaFixture::SetUp();
    set_global("DpiAware", lua::function<&render_init_dpi_aware>);
    set_global("GetTime", lua::function<&GetTime>);
    set_global("TakeScreenshot", lua::function<&TakeScreenshot>);
  }
};

TEST_F(GeneralLuaTest, RenderInitLooksForTheExactFlag) {
  struct Case {
    const char* args;
    const char* expected;
  };
  // The flag is matched exactly, with case and a trailing space counting. It may appear anywhere
  // among the arguments. A number such as 5 is accepted on the way to a later match.
  const Case cases[] = {
      {"'DPI_AWARE', 'x'", "ok: true"}, {"", "ok: false"},
      {"'dpi_aware'", "ok: false"},     {"'x', 5, 'DPI_AWARE'", "ok: true"},
      {"'DPI_AWARE '", "ok: false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(std::string("return DpiAware(") + c.args + ")"), c.expected);
  }
  // The bare conversion cause, without a position.
  auto text = run("return DpiAware('a', nil)");
  // Every argument must still convert. A nil or a table raises a conversion error even when the
  // flag was already present.
  EXPECT_THAT(text, ::testing::StartsWith(
                        "err: error converting Lua nil to String (expected string or number)"));
  EXPECT_THAT(run("return DpiAware('DPI_AWARE', {})"),
              ::testing::StartsWith("err: error converting Lua table to"));
}

TEST_F(GeneralLuaTest, TimeIgnoresArgumentsAndScreenshotOnlyWarns) {
  auto before = milliseconds_since_epoch(system_clock::now());
  // GetTime ignores its arguments. Comparing t with math.floor(t) checks that the value is a whole
  // number of milliseconds.
  auto text = run("local t = GetTime(1, 2, 3) return t, t == math.floor(t)");
  auto after = milliseconds_since_epoch(system_clock::now());
  ASSERT_THAT(text, ::testing::EndsWith(" true"));
  // substr(4) skips "ok: ", and stod stops at the space before the boolean.
  double t = std::stod(text.substr(4));
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);

  // Records are captured from this point on. TakeScreenshot returns nothing, shown by the bare
  // "ok:", and logs exactly one warning under the general target.
  log::Capture capture;
  EXPECT_EQ(run("return TakeScreenshot()"), "ok:");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::Warn);
  EXPECT_EQ(capture.records()[0].target, "ostrafel::kvx::api::general");
  EXPECT_EQ(capture.records()[0].message, "take_screenshot is not implemented!");
}

}  // namespace
}  // namespace ostrafel::kvx::api
