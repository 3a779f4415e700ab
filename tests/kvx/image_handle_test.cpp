// Image handles: loading at once and on the (test-driven) workers, flags, reloads, release on
// unload and collection, and the registry metatable.
#include <sys/stat.h>

#include <filesystem>

#include "draw_fixture.hpp"
#include "support/watchdog.hpp"
#include "textures/image_fixtures.hpp"
#include "util/log.hpp"

namespace ostrafel::kvx::api {
namespace {

using textures::TextureId;
namespace fs = std::filesystem;

// Writes two PNGs of known size into a temporary folder. Their paths and the folder are exposed to
// Lua as SMALL, LARGE and DIR. Asynchronous loads advance only when a test calls finish_loads.
// Uploads and releases are read from the fake texture store.
class ImageHandles : public testing::DrawFixture {
 protected:
  void SetUp() override {
    DrawFixture::SetUp();
    small_ = png("small.png", 2, 3);
    large_ = png("large.png", 5, 4);
    set_string("SMALL", small_);
    set_string("LARGE", large_);
    set_string("DIR", dir_.path().string());
  }
  // The pixel buffer holds w * h * 4 bytes, one RGBA pixel each. It is widened to size_t before
  // the multiply. The function returns the path of the written file.
  std::string png(const std::string& name, std::uint32_t w, std::uint32_t h) {
    fixtures::PngSpec spec;
    spec.width = w;
    spec.height = h;
    spec.pixels = fixtures::pattern(std::size_t(w) * h * 4);
    return dir_.file(name, fixtures::encode_png(spec));
  }
  // lua_pushlstring takes the explicit length, so a value containing a zero byte would still be
  // pushed whole.
  void set_string(const char* name, const std::string& value) {
    lua_pushlstring(L(), value.data(), value.size());
    lua_setglobal(L(), name);
  }
  // The sampler of the one full upload queued for the texture, if any.
  std::optional<textures::SamplerOptions> uploaded_sampler(TextureId id) {
    std::optional<textures::SamplerOptions> sampler;
    // take_uploads drains the queue, so each call sees only the uploads made since the last one.
    // That lets each flag case inspect its own load. If the id occurs twice, the last upload wins.
    // std::get throws if that upload is not a full update.
    for (auto& upload : textures().take_uploads())
      if (upload.id == id) sampler = std::get<textures::FullUpdate>(upload.update).sampler;
    return sampler;
  }
  // Reads the global, parses it as an image argument and asks the host for its texture. The value
  // is popped again so the stack is left as found. A missing texture comes back as 0.
  TextureId handle_texture(const char* global) {
    lua_getglobal(L(), global);
    const ImageArgument argument = image_argument(L(), -1);
    auto id = image_texture(*kvx::borrow<kvx::HostState>(L()), argument);
    lua_pop(L(), 1);
    return id.value_or(0);
  }

  fixtures::TempDir dir_;
  std::string small_, large_;
};

// A fresh handle ignores its constructor arguments and reports loading, not valid, and size 0 0.
// Methods check self against the registry metatable's name, so nil or a foreign userdata such as
// io.stdout raises a bad-argument error.
TEST_F(ImageHandles, NewHandleIsEmpty) {
  EXPECT_EQ(run("local h = NewImageHandle(1, 2) return h:IsLoading(), h:IsValid(), h:ImageSize()"),
            "ok: true false 0 0");
  EXPECT_EQ(run("local h = NewImageHandle() return getmetatable(h) == "
                "debug.getregistry()['runtime.ImageHandle'],"
                " getmetatable(h).__name, type(getmetatable(h).__index.Load)"),
            "ok: true runtime.ImageHandle function");
  std::string out = run("local h = NewImageHandle() h.Load(nil, 'x')");
  EXPECT_TRUE(starts_with(out,
                          "err: runtime error: test:1: bad argument #1 to 'Load' "
                          "(runtime.ImageHandle expected, got nil)"))
      << out;
  out = run("local v = NewImageHandle().IsValid(io.stdout)");
  EXPECT_TRUE(starts_with(out,
                          "err: runtime error: test:1: bad argument #1 to 'IsValid' "
                          "(runtime.ImageHandle expected, got userdata)"))
      << out;
}

TEST_F(ImageHandles, SynchronousLoadAndFlags) {
  struct Case {
    const char* flags;
    textures::SamplerOptions sampler;
  };
  // Flags match case-sensitively, and non-string arguments are skipped. NEAREST zeroes the first
  // sampler field and CLAMP the last. MIPMAP changes nothing seen here. With no flags, all four
  // fields are 1.
  const Case cases[] = {
      {"", {1, 1, 1, 1}},
      {", 'NEAREST', 'CLAMP'", {0, 1, 1, 0}},
      {", 'nearest', 'clamp'", {1, 1, 1, 1}},
      {", 1, true, {}", {1, 1, 1, 1}},
      {", 'CLAMP', 'MIPMAP'", {1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    // h is a global so that handle_texture can find it after run returns.
    ASSERT_EQ(run(std::string("h = NewImageHandle() h:Load(SMALL") + c.flags +
                  ") return h:IsValid(), h:IsLoading(), h:ImageSize()"),
              "ok: true false 2 3")
        << c.flags;
    EXPECT_EQ(uploaded_sampler(handle_texture("h")), c.sampler) << c.flags;
  }
  // A zero byte would cut the path short, so the handle stays as it was.
  EXPECT_EQ(run("local h = NewImageHandle() local ok, e = pcall(h.Load, h, SMALL .. '\\0junk') "
                "return ok, e, h:IsValid()"),
            "ok: false file name contains a NUL byte false");
  // Synchronous loads, the rejected one included, leave no decode job behind.
  EXPECT_EQ(textures().outstanding_loads(), 0u);
}

TEST_F(ImageHandles, FailedLoadsWarnAndKeepTheHandle) {
  log::Capture capture;
  // A missing file does not raise. It logs one warning on the textures target naming the path,
  // with the cause after a colon.
  EXPECT_EQ(run("h = NewImageHandle() h:Load(DIR .. '/missing.png') return h:IsValid()"),
            "ok: false");
  auto warnings = capture.messages(log::Level::Warn, log::target::textures);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(starts_with(warnings[0],
                          "Unable to load image from " + dir_.path().string() + "/missing.png: "))
      << warnings[0];
  // A loaded handle keeps its image.
  EXPECT_EQ(run("h:Load(SMALL) h:Load(DIR .. '/missing.png') return h:IsValid(), h:ImageSize()"),
            "ok: true 2 3");
  // Unlike an unreadable file, a path that is not UTF-8 and a non-string argument raise Lua
  // errors.
  std::string out = run("NewImageHandle():Load('\\255.png')");
  EXPECT_TRUE(starts_with(out, "err: runtime error: test:1: Image path is not valid UTF-8\n"))
      << out;
  out = run("NewImageHandle():Load({})");
  EXPECT_TRUE(starts_with(
      out, "err: runtime error: test:1: bad argument #1 to 'Load' (string expected, got table)"))
      << out;
}

// A named pipe nobody writes to: both kinds of load fail at once and leave the handle as it was.
TEST_F(ImageHandles, ANamedPipeFailsAtOnce) {
  const fs::path pipe = dir_.path() / "pipe.png";
  // The FIFO has no writer, so opening it for reading would block. The watchdog spans both loads
  // in case one hangs.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  set_string("PIPE", pipe.string());
  log::Capture capture;
  test::Watchdog watchdog("loads from a named pipe");
  EXPECT_EQ(run("p = NewImageHandle() p:Load(PIPE) return p:IsValid()"), "ok: false");
  // The asynchronous load reports valid at once. After the workers run, the handle stays loading,
  // the count is 0, and the same warning line appears for both loads.
  EXPECT_EQ(run("q = NewImageHandle() q:Load(PIPE, 'ASYNC') return q:IsValid()"), "ok: true");
  finish_loads();
  EXPECT_EQ(run("return q:IsLoading(), GetAsyncCount()"), "ok: true 0");
  const std::string line =
      "Unable to load image from " + pipe.string() + ": not a regular file (a named pipe)";
  EXPECT_EQ(capture.messages(log::Level::Warn, log::target::textures),
            (std::vector<std::string>{line, line}));
}

// An image the GPU cannot hold fails its load like a file that cannot be read: at once for a
// synchronous load, in the decode job for an asynchronous one.
TEST_F(ImageHandles, ImagesBeyondTheDeviceLimitsFailTheirLoad) {
  // The limit is 4 pixels and 1 layer. LARGE at 5 x 4 exceeds it, while SMALL at 2 x 3 fits.
  textures().set_limits(textures::TextureLimits{4, 1});
  const std::string why =
      ": an image of 5 x 4 with 1 layers exceeds the device's limits (4 pixels, 1 layers)";
  {
    log::Capture capture;
    EXPECT_EQ(run("h = NewImageHandle() h:Load(LARGE) return h:IsValid()"), "ok: false");
    EXPECT_EQ(capture.messages(log::Level::Warn, log::target::textures),
              std::vector<std::string>{"Unable to load image from " + large_ + why});
  }
  // The rejected second load leaves the SMALL image in place.
  EXPECT_EQ(run("h:Load(SMALL) h:Load(LARGE) return h:IsValid(), h:ImageSize()"), "ok: true 2 3");
  EXPECT_EQ(run("a = NewImageHandle() a:Load(LARGE, 'ASYNC') return a:IsValid()"), "ok: true");
  {
    log::Capture capture;
    finish_loads();
    EXPECT_EQ(capture.messages(log::Level::Warn, log::target::textures),
              std::vector<std::string>{"Unable to load image from " + large_ + why});
  }
  // The failed asynchronous load leaves the handle loading at size 0 0 and no longer counted.
  EXPECT_EQ(run("return a:IsLoading(), GetAsyncCount(), a:ImageSize()"), "ok: true 0 0 0");
  // The oversized image must never reach an upload.
  for (auto& upload : textures().take_uploads()) {
    if (auto* full = std::get_if<textures::FullUpdate>(&upload.update)) {
      EXPECT_NE(full->image.width, 5u);
    }
  }
}

// An asynchronous load counts from the call until finish_loads, failing loads included, so the
// second load makes the count 2.
TEST_F(ImageHandles, AsynchronousLoadsAndTheirCount) {
  EXPECT_EQ(run("a = NewImageHandle() a:Load(SMALL, 'ASYNC')"
                "return a:IsValid(), a:IsLoading(), GetAsyncCount(), a:ImageSize()"),
            "ok: true true 1 0 0");
  EXPECT_EQ(
      run("b = NewImageHandle() b:Load(DIR .. '/missing.png', 'ASYNC') return GetAsyncCount()"),
      "ok: 2");
  {
    log::Capture capture;
    finish_loads();
    EXPECT_EQ(capture.messages(log::Level::Warn, log::target::textures).size(), 1u);
  }
  // A failed first load leaves the handle loading.
  EXPECT_EQ(run("return a:IsLoading(), b:IsValid(), b:IsLoading(), GetAsyncCount(), a:ImageSize()"),
            "ok: false true true 0 2 3");
  // Reloads keep the id; the old image stays until the new one is applied.
  const TextureId id = handle_texture("a");
  // IsLoading is false on the reload because the handle already holds an image. Size stays 2 3
  // until finish_loads applies LARGE.
  EXPECT_EQ(run("a:Load(LARGE, 'ASYNC') return a:IsLoading(), GetAsyncCount(), a:ImageSize()"),
            "ok: false 1 2 3");
  finish_loads();
  EXPECT_EQ(run("return GetAsyncCount(), a:ImageSize()"), "ok: 0 5 4");
  EXPECT_EQ(run("a:Load(SMALL) return a:ImageSize()"), "ok: 2 3");
  // Asynchronous and synchronous reloads reuse the handle's texture id.
  EXPECT_EQ(handle_texture("a"), id);
  // A load whose texture is gone still finishes.
  EXPECT_EQ(run("a:Load(LARGE, 'ASYNC') a:Unload() return GetAsyncCount()"), "ok: 1");
  finish_loads();
  EXPECT_EQ(run("return GetAsyncCount()"), "ok: 0");
}

// Handles unloaded or collected before their decode ran: nothing is decoded for them (no result
// to discard), the count still takes each one's end at the next frame, and the live handle
// loaded after them gets its picture.
TEST_F(ImageHandles, LoadsOfDroppedHandlesAreNotDecoded) {
  log::Capture capture;
  // Fifty loads unloaded at once, fifty whose handles are collected, and the live one make 101
  // outstanding loads.
  EXPECT_EQ(run("for i = 1, 50 do local h = NewImageHandle() h:Load(LARGE, 'ASYNC') h:Unload() end "
                "for i = 1, 50 do NewImageHandle():Load(LARGE, 'ASYNC') end collectgarbage() "
                "live = NewImageHandle() live:Load(SMALL, 'ASYNC') "
                "return GetAsyncCount(), live:IsLoading()"),
            "ok: 101 true");
  finish_loads();
  EXPECT_EQ(run("return GetAsyncCount(), live:IsLoading(), live:ImageSize()"), "ok: 0 false 2 3");
  // The absence of a "Discarding" line shows that no decode result was produced for the dropped
  // handles.
  for (const std::string& line : capture.messages(log::Level::Debug, log::target::textures))
    EXPECT_EQ(line.find("Discarding"), std::string::npos) << line;
  EXPECT_TRUE(capture.messages(log::Level::Warn, log::target::textures).empty());
}

TEST_F(ImageHandles, RelativeAsyncPathMeansTheFolderAtTheCall) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  // The working directory is restored before the workers run, yet large.png is still found. The
  // relative path was therefore fixed at the Load call.
  std::string out = run("r = NewImageHandle() r:Load('large.png', 'ASYNC')");
  fs::current_path(before);
  ASSERT_EQ(out, "ok:");
  finish_loads();
  EXPECT_EQ(run("return r:IsLoading(), r:ImageSize()"), "ok: false 5 4");
}

TEST_F(ImageHandles, UnloadAndCollectionRelease) {
  ASSERT_EQ(run("h = NewImageHandle() h:Load(SMALL) g = NewImageHandle() g:Load(LARGE)"), "ok:");
  const TextureId h = handle_texture("h");
  const TextureId g = handle_texture("g");
  // Drains the releases from the loads above so that only the ones below are compared.
  textures().take_released();
  // A second Unload releases nothing more. An unloaded handle reads like a new one: loading, not
  // valid, size 0 0.
  EXPECT_EQ(run("h:Unload() h:Unload() return h:IsValid(), h:IsLoading(), h:ImageSize()"),
            "ok: false true 0 0");
  EXPECT_EQ(textures().take_released(), std::vector<TextureId>{h});
  // The finaliser called by hand touches only handles; a handle it emptied stays usable.
  EXPECT_EQ(run("local gc = getmetatable(g).__gc gc({}) gc(nil) gc(io.stdout) return g:IsValid()"),
            "ok: true");
  // Called on the handle itself, the finaliser releases the texture but leaves the userdata
  // callable, now invalid.
  EXPECT_EQ(run("getmetatable(g).__gc(g) return g:IsValid()"), "ok: false");
  EXPECT_EQ(textures().take_released(), std::vector<TextureId>{g});
  ASSERT_EQ(run("c = NewImageHandle() c:Load(SMALL)"), "ok:");
  const TextureId c = handle_texture("c");
  // Only c's texture is released, since g was already emptied by hand.
  EXPECT_EQ(run("c = nil g = nil collectgarbage() collectgarbage()"), "ok:");
  EXPECT_EQ(textures().take_released(), std::vector<TextureId>{c});
}

}  // namespace
}  // namespace ostrafel::kvx::api
