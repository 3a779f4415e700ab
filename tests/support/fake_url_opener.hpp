// A URL opener that records what it is handed and fails when told to.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace ostrafel::testing {

class FakeUrlOpener : public platform::UrlOpener {
 public:
  Result<> open(std::string_view url) override {
    urls.emplace_back(url);
    if (fails) return fail("no handler");
    return {};
  }
  std::vector<std::string> urls;
  bool fails = false;
};

}  // namespace ostrafel::testing
