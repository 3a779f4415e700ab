// Opening libcurl and libarchive on demand without descriptors left: each ask fails with the
// loader's text and the program goes on; once descriptors are free again the next ask opens the
// library. One test in a program of its own, since an opened library stays open in the process.
#include <archive.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/descriptors.hpp"

namespace {

using ostrafel::testing::DescriptorsExhausted;

TEST(OnDemand, OpeningFailsWhileNoDescriptorIsLeftAndSucceedsAfterwards) {
  struct Case {
    const char* library;
    ostrafel::Result<void> (*open)();
  };
  const Case cases[] = {{"libcurl.so.4", ostrafel::platform::open_curl},
                        {"libarchive.so.13", ostrafel::platform::open_archive}};
  {
    DescriptorsExhausted exhausted;
    for (const Case& c : cases) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto opened = c.open();
        ASSERT_FALSE(opened) << c.library;
        const std::string text = opened.error().message();
        EXPECT_EQ(text.rfind(std::string("Cannot load ") + c.library + ": ", 0), 0u) << text;
        EXPECT_NE(text.find("Too many open files"), std::string::npos) << text;
      }
    }
  }
  for (const Case& c : cases) EXPECT_TRUE(c.open()) << c.library;
  EXPECT_NE(curl_version_info(CURLVERSION_NOW), nullptr);
  archive* a = archive_read_new();
  EXPECT_NE(a, nullptr);
  archive_read_free(a);
}

}  // namespace
