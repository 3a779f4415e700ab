#include "util/log.hpp"

#include <gtest/gtest.h>

namespace ostrafel::log {
namespace {

struct FilterCase {
  const char* spec;
  Level level;
  const char* target;
  bool passes;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << (c.spec ? c.spec : "(unset)") << " / " << level_name(c.level) << " " << c.target;
}

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, Decides) {
  const FilterCase& c = GetParam();
  const Filter f = c.spec ? Filter::parse(c.spec) : Filter{};
  EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
      << (c.spec ? c.spec : "(unset)") << " " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTest,
    ::testing::Values(
        // Without the variable only errors pass.
        FilterCase{nullptr, Level::Error, "ostrafel::app", true},
        FilterCase{nullptr, Level::Warn, "ostrafel::app", false},
        // A bare level applies everywhere.
        FilterCase{"debug", Level::Debug, "ostrafel::gfx", true},
        FilterCase{"debug", Level::Trace, "ostrafel::gfx", false},
        FilterCase{"INFO", Level::Info, "anything", true},
        // A target matches itself and its descendants, not a name that merely starts alike.
        FilterCase{"ostrafel::installer=trace", Level::Trace, "ostrafel::installer", true},
        FilterCase{"ostrafel::installer=trace", Level::Trace, "ostrafel::installer::download",
                   true},
        FilterCase{"ostrafel::installer=trace", Level::Trace, "ostrafel::installerx", false},
        FilterCase{"ostrafel::installer=trace", Level::Warn, "ostrafel::app", false},
        // The longest match wins, whatever the order.
        FilterCase{"ostrafel=warn,ostrafel::gfx=trace", Level::Trace, "ostrafel::gfx", true},
        FilterCase{"ostrafel::gfx=trace,ostrafel=warn", Level::Trace, "ostrafel::gfx", true},
        FilterCase{"ostrafel::gfx=trace,ostrafel=warn", Level::Info, "ostrafel::app", false},
        FilterCase{"ostrafel::gfx=trace,ostrafel=warn", Level::Warn, "ostrafel::app", true},
        // A default and pairs together; spaces and empty pieces are tolerated.
        FilterCase{" info , ostrafel::app=off ,", Level::Error, "ostrafel::app", false},
        FilterCase{" info , ostrafel::app=off ,", Level::Info, "ostrafel::gfx", true},
        // An unknown level leaves the default in place.
        FilterCase{"ostrafel::app=loud", Level::Error, "ostrafel::app", true},
        FilterCase{"ostrafel::app=loud", Level::Warn, "ostrafel::app", false}),
    [](const auto& param) { return std::to_string(param.index); });

TEST(Capture, KeepsRecordsWhateverTheFilter) {
  set_filter(Filter{});
  Capture capture;
  info(target::app, "hello {}", 42);
  error(target::gfx, "{}", "bad");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "hello 42");
  EXPECT_EQ(capture.messages(Level::Error, target::gfx), std::vector<std::string>{"bad"});
}

}  // namespace
}  // namespace ostrafel::log
