// The drawing and text functions from Lua against the same work done in C++ in the same run:
// - DrawImage(h, x, y, w, h) vs a bare lua_CFunction that reads five numbers and pushes the same
//   quad (goal: at most 1.5x);
// - DrawString of a cached 40-character text with one escape vs TextSystem::layout of the prebuilt
//   request plus push_text (goal: at most 2x);
// - a forced App::frame of an application drawing 1,000 images and 100 cached strings vs a C++
//   screen pushing the same (goal: at most 1.5x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "app/app.hpp"
#include "kvx/api/text.hpp"
#include "kvx/host_state.hpp"
#include "support/kvx_harness.hpp"
#include "textures/image_fixtures.hpp"
#include "textures/textures.hpp"

namespace {

using namespace ostrafel;
using Clock = std::chrono::steady_clock;

constexpr const char* kText = "^1Forty characters of text, drawn by Lua!!";
static_assert(std::char_traits<char>::length(kText) == 42);  // 40 characters and one escape

// A 4 x 4 PNG in the harness's folder, as "img.png".
void write_image(testing::KvxHarness& h) {
  fixtures::PngSpec spec;
  spec.width = spec.height = 4;
  spec.pixels = fixtures::pattern(4 * 4 * 4);
  auto bytes = fixtures::encode_png(spec);
  h.write("img.png", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A harness whose Launch.lua runs `frame_body` in OnFrame and loads img.png into the global H.
std::unique_ptr<testing::KvxHarness> started(const std::string& frame_body) {
  auto h = std::make_unique<testing::KvxHarness>();
  write_image(*h);
  h->write("Launch.lua", "H = NewImageHandle() H:Load('img.png')\nT = '" + std::string(kText) +
                             "'\nSetMainObject({ OnInit = function() end, OnFrame = function()\n" +
                             frame_body + "\nend })\n");
  if (!h->start()) std::abort();
  return h;
}

// A chunk loaded once, so that its loop's trace is compiled once and not in every timed run.
int loaded(lua_State* L, const char* code) {
  if (luaL_loadstring(L, code) != 0) std::abort();
  return luaL_ref(L, LUA_REGISTRYINDEX);
}

double seconds_of(lua_State* L, int chunk) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, chunk);
  auto start = Clock::now();
  if (lua_pcall(L, 0, 0, 0) != 0) std::abort();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

batcher::DrawList& host_list(lua_State* L) { return kvx::borrow_mut<kvx::HostState>(L)->draw_list; }

// The floor: a C function that reads five numbers and pushes the quad itself.
int bare_draw_image(lua_State* L) {
  const float x = static_cast<float>(lua_tonumber(L, 2)),
              y = static_cast<float>(lua_tonumber(L, 3));
  const float w = static_cast<float>(lua_tonumber(L, 4)),
              h = static_cast<float>(lua_tonumber(L, 5));
  auto* list = static_cast<batcher::DrawList*>(lua_touserdata(L, lua_upvalueindex(1)));
  list->push_quad(batcher::ClipRect{x, y, x + w, y + h}, textures::TextureId{1}, std::nullopt, 0);
  return 0;
}

void BM_DrawImageVsBareCFunction(benchmark::State& st) {
  auto h = started("");
  lua_State* L = h->L();
  batcher::DrawList bare_list;
  bare_list.reset();
  lua_pushlightuserdata(L, &bare_list);
  lua_pushcclosure(L, bare_draw_image, 1);
  lua_setglobal(L, "BareDrawImage");
  const int api =
      loaded(L, "local f, h = DrawImage, H for i = 1, 10000 do f(h, i % 100, 5, 10, 10) end");
  const int bare =
      loaded(L, "local f, h = BareDrawImage, H for i = 1, 10000 do f(h, i % 100, 5, 10, 10) end");
  double api_total = 0, bare_total = 0;
  for (auto _ : st) {
    host_list(L).reset();
    bare_list.reset();
    bare_total += seconds_of(L, bare);
    api_total += seconds_of(L, api);
  }
  st.counters["ratio"] = api_total / bare_total;
  st.counters["ns_per_call"] = api_total / (static_cast<double>(st.iterations()) * 10000) * 1e9;
}

void BM_DrawStringVsLayoutAndPush(benchmark::State& st) {
  auto h = started("");
  lua_State* L = h->L();
  const fonts::TextLayoutRequest prebuilt = kvx::api::text_layout_request(
      kText, 0xFFFFFFFF, kvx::api::KvxFontType::Var, 16, fonts::TextAlignment::Start);
  batcher::DrawList list;
  const int api = loaded(
      L, "local f, t = DrawString, T for i = 1, 1000 do f(10, 10, 'LEFT', 16, 'VAR', t) end");
  double api_total = 0, cpp_total = 0;
  for (auto _ : st) {
    host_list(L).reset();
    list.reset();
    {
      auto start = Clock::now();
      for (int i = 0; i < 1000; ++i) {
        auto layout = h->text_system.borrow_mut()->layout(prebuilt, 1.0f);
        list.push_text(layout->glyphs, 10, 10, false, 1.0f);
      }
      cpp_total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    api_total += seconds_of(L, api);
  }
  st.counters["ratio"] = api_total / cpp_total;
  st.counters["ns_per_call"] = api_total / (static_cast<double>(st.iterations()) * 1000) * 1e9;
}

// What the Lua application draws, pushed by C++: 1,000 images and 100 cached strings.
class CppScreen : public screen::Screen {
 public:
  CppScreen(Shared<fonts::TextSystem> text, textures::TextureId texture)
      : text_(std::move(text)), texture_(texture) {
    request_ = kvx::api::text_layout_request(kText, 0xFFFFFFFF, kvx::api::KvxFontType::Var, 16,
                                             fonts::TextAlignment::Start);
  }
  screen::ScreenKind kind() const override { return screen::ScreenKind::Other; }
  Result<screen::ScreenTransition> handle_event(const screen::AppEvent&) override {
    return screen::transition::None;
  }
  Result<screen::ScreenFrame> frame() override {
    list_.reset();
    list_.viewport = batcher::ClipRect{0, 0, 800, 600};
    for (int i = 0; i < 1000; ++i) {
      const float x = static_cast<float>(i % 100);
      list_.push_quad(batcher::ClipRect{x, 5, x + 10, 15}, texture_, std::nullopt, 0);
    }
    for (int i = 0; i < 100; ++i) {
      auto layout = text_.borrow_mut()->layout(request_, 1.0f);
      list_.push_text(layout->glyphs, 10, static_cast<float>(i * 5), false, 1.0f);
    }
    screen::ScreenFrame out;
    out.items = std::move(spare_items_);
    list_.take_items(out.items);
    out.wants_redraw = true;
    return out;
  }
  void recycle_items(std::vector<batcher::DrawItem>&& items) override {
    spare_items_ = std::move(items);
  }
  void attach_window(screen::WindowHandle) override {}
  void focus_lost() override {}
  Result<screen::ScreenTransition> poll_transition() override { return screen::transition::None; }

 private:
  Shared<fonts::TextSystem> text_;
  std::vector<batcher::DrawItem> spare_items_;
  textures::TextureId texture_;
  fonts::TextLayoutRequest request_;
  batcher::DrawList list_;
};

void BM_ForcedFrameVsCppScreen(benchmark::State& st) {
  auto h = started(
      "local f, g, h, t = DrawImage, DrawString, H, T\n"
      "for i = 0, 999 do f(h, i % 100, 5, 10, 10) end\n"
      "for i = 0, 99 do g(10, i * 5, 'LEFT', 16, 'VAR', t) end");
  auto lua_app = std::make_unique<app::App>(std::move(h->screen), std::nullopt, std::nullopt,
                                            h->text_system, h->texture_manager, app::AppServices{});
  textures::ImageData image;
  image.width = image.height = 1;
  image.bytes = {255, 255, 255, 255};
  const textures::TextureId texture =
      h->texture_manager.borrow_mut()->create_texture(image, textures::kImageSampler, false);
  auto cpp_app = std::make_unique<app::App>(std::make_unique<CppScreen>(h->text_system, texture),
                                            std::nullopt, std::nullopt, h->text_system,
                                            h->texture_manager, app::AppServices{});
  double lua_total = 0, cpp_total = 0;
  auto timed = [](app::App& a) {
    auto start = Clock::now();
    auto out = a.frame(true);
    if (!out || !out->draw_data) std::abort();
    benchmark::DoNotOptimize(out->draw_data->vertices.data());
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (auto _ : st) {
    cpp_total += timed(*cpp_app);
    lua_total += timed(*lua_app);
  }
  st.counters["ratio"] = lua_total / cpp_total;
  st.counters["us_per_frame"] = lua_total / static_cast<double>(st.iterations()) * 1e6;
  lua_app.reset();  // the Lua state goes before the harness's folder
}

BENCHMARK(BM_DrawImageVsBareCFunction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawStringVsLayoutAndPush)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForcedFrameVsCppScreen)->Unit(benchmark::kMillisecond);

}  // namespace
