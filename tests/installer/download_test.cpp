// The release download's pure pieces: sizes, retry-after values, percentages, error and
// progress texts, and which archive entries go where.
#include "installer/download.hpp"
#include "installer/installer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrafel::installer {
namespace {

using detail::entry_target;
using detail::parse_retry_after;
using detail::percentage;

// The unit changes only at whole powers of 1024, judged on the raw count, so 1048575 prints as
// 1024.00 KB rather than rounding up to MB; counts below 1024 print as bytes.
TEST(FormatByteSize, Rows) {
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0, "0 bytes"},          {1023, "1023 bytes"},       {1024, "1.00 KB"},
      {1536, "1.50 KB"},       {1048575, "1024.00 KB"},    {1048576, "1.00 MB"},
      {1572864, "1.50 MB"},    {1073741823, "1024.00 MB"}, {1073741824, "1.00 GB"},
      {5368709120, "5.00 GB"},
  };
  for (const auto& [n, text] : rows) EXPECT_EQ(format_byte_size(n), text) << n;
}

// Only ASCII digits with at most one leading '+' give seconds, leading zeros allowed; fractions, a
// minus sign, empty or padded text, HTTP dates, an absent header and values past the uint64
// maximum all give the 60-second default.
TEST(RetryAfter, Values) {
  const std::pair<std::optional<std::string_view>, std::uint64_t> rows[] = {
      {"7", 7},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {"1.5", 60},
      {"-1", 60},
      {"+", 60},
      {"", 60},
      {"++7", 60},
      {"7 ", 60},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 60},
      {std::nullopt, 60},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 60},
      {"99999999999999999999999", 60},
      {"\xd9\xa7", 60},  // an Arabic-Indic digit
  };
  for (const auto& [value, seconds] : rows)
    EXPECT_EQ(parse_retry_after(value), seconds) << (value ? std::string(*value) : "absent");
}

// The first argument is the total and the second the part done: 1 of 3 gives 33.3 and 199 of 200
// gives 99.5, both truncated; a zero total gives NaN, which becomes 0, or infinity, which like any
// result past the uint32 range saturates.
TEST(Percentage, Conversion) {
  EXPECT_EQ(percentage(0, 0), 0u);  // NaN
  EXPECT_EQ(percentage(200, 200), 100u);
  EXPECT_EQ(percentage(200, 199), 99u);
  EXPECT_EQ(percentage(3, 1), 33u);
  EXPECT_EQ(percentage(0, 5), std::numeric_limits<std::uint32_t>::max());  // infinity saturates
  EXPECT_EQ(percentage(1, std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint32_t>::max());
}

// Each error and progress variant renders its own text; a Percent with both counts zero shows 0%,
// and the temporary archive's name joins repository and tag with dashes after gh-.
TEST(DownloadTexts, ErrorsAndProgress) {
  EXPECT_EQ((DownloadError{DownloadError::Http{404, "https://h/x.tar.gz"}}).display(),
            "HTTP error 404: https://h/x.tar.gz");
  EXPECT_EQ((DownloadError{DownloadError::RateLimited{7}}).display(),
            "Rate limited \u2013 retry after 7s");
  EXPECT_EQ((DownloadError{DownloadError::Network{Error("boom")}}).display(),
            "Network error: boom");
  EXPECT_EQ((DownloadError{DownloadError::Io{Error("disk")}}).display(), "I/O error: disk");
  EXPECT_EQ((DownloadProgress{DownloadProgress::Bytes{1572864}}).text(),
            "Downloading assets... (1.50 MB)");
  EXPECT_EQ((DownloadProgress{DownloadProgress::Percent{200, 200}}).text(),
            "Downloading assets... (100%)");
  EXPECT_EQ((DownloadProgress{DownloadProgress::Percent{0, 0}}).text(),
            "Downloading assets... (0%)");
  EXPECT_EQ((DownloadProgress{DownloadProgress::Retry{3}}).text(), "Retrying... (Attempt 3)");
  EXPECT_EQ(detail::temp_archive_name("KelvaneCommunity/Kelvane", "v2.50.0"),
            "gh-KelvaneCommunity-Kelvane-v2.50.0.tar.gz");
}

TEST(RepositoryHostAddresses, RawAndArchive) {
  RepositoryHost h{"https://raw.example", "https://arch.example"};
  EXPECT_EQ(h.raw_url("dorrin/ostrafel-manifest", "UpdateCheck.lua.sha1"),
            "https://raw.example/dorrin/ostrafel-manifest/main/UpdateCheck.lua.sha1");
  EXPECT_EQ(h.archive_url("KelvaneCommunity/Kelvane", "v2.0.0"),
            "https://arch.example/KelvaneCommunity/Kelvane/archive/refs/tags/v2.0.0.tar.gz");
}

TEST(EntryTarget, ItemMatching) {
  const std::vector<DownloadItem> items = release_items();
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"Kelvane-2.50.0/", std::nullopt},
      {"Kelvane-2.50.0/src/", std::nullopt},
      {"Kelvane-2.50.0/src/Launch.lua", "Launch.lua"},
      {"Kelvane-2.50.0/src/Modules/X.lua", "Modules/X.lua"},
      {"Kelvane-2.50.0/runtime/lua/a.lua", "lua/a.lua"},
      {"Kelvane-2.50.0/manifest.xml", "manifest.xml"},
      {"Kelvane-2.50.0/README.md", std::nullopt},
      {"pax_global_header", std::nullopt},
      {"Kelvane-2.50.0/srcfoo/x", std::nullopt},
      {"Kelvane-2.50.0/manifest.xml/extra", std::nullopt},
      {"Kelvane-2.50.0/src/../../outside.txt", std::nullopt},
      {"Kelvane-2.50.0/src/a/../b.lua", std::nullopt},
      {"Kelvane-2.50.0/src/..", std::nullopt},
      {"Kelvane-2.50.0/src//etc/passwd", std::nullopt},
      {"Kelvane-2.50.0/src/\\etc\\passwd", std::nullopt},
      {"Kelvane-2.50.0/src/..\\..\\outside.txt", std::nullopt},
      {"Kelvane-2.50.0/src/C:\\x.lua", std::nullopt},
      {"Kelvane-2.50.0/src/a..b.lua", "a..b.lua"},
      {"Kelvane-2.50.0/src/./c.lua", "./c.lua"},
      {"/Kelvane-2.50.0/src/x.lua",
       std::nullopt},  // top folder empty: rest "Kelvane-2.50.0/src/x.lua"
  };
  for (const auto& [name, expected] : rows) {
    auto t = entry_target(name, items);
    if (expected) {
      ASSERT_TRUE(t) << name;
      EXPECT_EQ(*t, *expected) << name;
    } else {
      // On a wrong match, value_or prints the target the entry would have been written to.
      EXPECT_FALSE(t) << name << " -> " << t.value_or("");
    }
  }
}

}  // namespace
}  // namespace ostrafel::installer
