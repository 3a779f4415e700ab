// A Lua state with the host API over a host record made by the test: a real text system, a
// texture manager whose decode jobs the test runs itself, an 800 x 600 window.
#pragma once
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fonts/embedded_fonts.hpp"
#include "kvx/api/image_handle.hpp"
#include "kvx/api/registration.hpp"
#include "kvx/api/rendering.hpp"
#include "kvx/api/text.hpp"
#include "kvx/host_state.hpp"
#include "support/lua_fixture.hpp"

namespace ostrafel::kvx::testing {

inline Shared<fonts::TextSystem> shared_text_system() {
  static const Shared<fonts::TextSystem> system = Shared<fonts::TextSystem>::make(
      ostrafel::testing::embedded_fonts(), ostrafel::testing::generic_families());
  return system;
}

// Keeps the decode jobs until the test runs them.
struct ManualJobs {
  std::deque<textures::TextureManager::Job> jobs;
  textures::TextureManager::JobSink sink() {
    return [this](textures::TextureManager::Job job) { jobs.push_back(std::move(job)); };
  }
  void run_all() {
    while (!jobs.empty()) {
      textures::TextureManager::Job job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
};

class DrawFixture : public LuaFixture {
 protected:
  void SetUp() override {
    LuaFixture::SetUp();
    auto host = std::make_unique<HostState>();
    host->text_system = shared_text_system();
    host->texture_manager = Shared<textures::TextureManager>::make(jobs_.sink());
    host->window.inner_size = {800, 600};
    host->draw_list.reset();
    host_ = host.get();
    attach_app_data(L(), std::move(host));
    ASSERT_TRUE(api::register_host_api(L()));
  }

  // The numbers the chunk returns (0 for non-numbers), or nothing when it fails.
  std::vector<double> numbers(const std::string& code) {
    int base = lua_gettop(L());
    std::vector<double> out;
    if (luaL_loadstring(L(), code.c_str()) == 0 && lua_pcall(L(), 0, LUA_MULTRET, 0) == 0)
      for (int i = base + 1; i <= lua_gettop(L()); ++i) out.push_back(lua_tonumber(L(), i));
    else
      ADD_FAILURE() << code << ": " << lua_tostring(L(), -1);
    lua_settop(L(), base);
    return out;
  }
  bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
  }

  batcher::DrawList& list() { return host_->draw_list; }
  std::vector<batcher::DrawItem> items() { return host_->draw_list.items(); }
  textures::TextureManager& textures() { return *host_->texture_manager.borrow_mut(); }
  // Runs the queued decodes and applies their results, as the next frame would.
  void finish_loads() {
    jobs_.run_all();
    textures().poll_loads();
  }

  ManualJobs jobs_;
  HostState* host_ = nullptr;
};

}  // namespace ostrafel::kvx::testing
