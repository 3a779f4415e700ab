/*
 * Tests TextureManager, which hands out texture ids, queues uploads for the renderer, and runs
 * image decodes as jobs whose results take effect only at poll_loads. Most tests pass a ManualJobs
 * sink, so they decide when and in which order decodes run. Others pass an empty JobSink, or none,
 * and poll the worker pool until a deadline. The tests cover mip mode choice, upload queue
 * merging, handle reference counts, failed, stale and orphaned loads, the outstanding load count,
 * memory given back to the system, and staged upload memory. Id 0 is the atlas, made with the
 * manager, so the first created texture gets id 1.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/time_limit.hpp"
#include "textures/image_fixtures.hpp"
#include "textures/mipmap.hpp"
#include "textures/textures.hpp"
#include "util/log.hpp"
#include "worker_pool/worker_pool.hpp"

namespace ostrafel::textures {
namespace {

using fixtures::Bytes;

// An RGBA8 image of w x h with every byte set to fill. Its other fields keep ImageData's defaults.
ImageData rgba(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 9) {
  ImageData image;
  image.width = w;
  image.height = h;
  image.bytes.assign(std::size_t(w) * h * 4, fill);
  return image;
}

// A 4x4 image relabelled with another format and level count. Its bytes stay the RGBA filler,
// since only the label matters to the calls it is passed to.
ImageData block_image(TextureFormat format, std::uint32_t levels) {
  ImageData image = rgba(4, 4);
  image.format = format;
  image.mip_level_count = levels;
  return image;
}

// Keeps the decode jobs so a test decides when, and in which order, they run.
struct ManualJobs {
  // Jobs in the order the manager handed them over; index 0 is the oldest.
  std::deque<TextureManager::Job> jobs;
  TextureManager::JobSink sink() {
    // The sink captures this, so the ManualJobs must outlive the manager holding it. The fixtures
    // declare jobs before manager, which destroys the manager first.
    return [this](TextureManager::Job job) { jobs.push_back(std::move(job)); };
  }
  // The job is taken out before it runs, and later jobs shift down by one. That is why tests call
  // run(0) repeatedly to drain the queue in order.
  void run(std::size_t index) {
    TextureManager::Job job = std::move(jobs[index]);
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(index));
    job();
  }
};

// std::get throws if the upload is not a full one, which fails the test.
const FullUpdate& full(const PendingUpload& upload) { return std::get<FullUpdate>(upload.update); }

TEST(MipModeChoice, FollowsTheFileAndTheRequest) {
  struct Case {
    const char* name;
    ImageData image;
    bool mipmaps;
    MipMode mode;
    std::uint32_t levels;
  } cases[] = {
      {"bc1_one_level_requested", block_image(TextureFormat::Bc1RgbaUnorm, 1), true,
       MipMode::Single, 1},
      {"rgba_dds_nine_levels",
       [] {
         auto i = rgba(256, 256);
         i.mip_level_count = 9;
         return i;
       }(),
       false, MipMode::FromImage, 9},
      {"rgba_dds_nine_levels_requested",
       [] {
         auto i = rgba(256, 256);
         i.mip_level_count = 9;
         return i;
       }(),
       true, MipMode::FromImage, 9},
      {"png_requested", rgba(1024, 512), true, MipMode::Generate, 11},
      {"png_not_requested", rgba(1024, 512), false, MipMode::Single, 1},
      {"one_pixel_requested", rgba(1, 1), true, MipMode::Generate, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_mip_mode(c.image, c.mipmaps), c.mode) << c.name;
    EXPECT_EQ(texture_level_count(c.image, c.mode), c.levels) << c.name;
  }
}

TEST(TextureManager, StartsWithTheWhiteAtlasTexel) {
  ManualJobs jobs;
  // The manager queues the atlas's white texel when it is built, so the first take_uploads sees
  // it, and the atlas is Loaded without any poll.
  TextureManager manager(jobs.sink());
  const auto uploads = manager.take_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].id, 0u);
  const FullUpdate& f = full(uploads[0]);
  EXPECT_EQ(f.image.bytes, (Bytes{255, 255, 255, 255}));
  EXPECT_EQ(f.image.width, 1u);
  EXPECT_EQ(f.image.format, TextureFormat::Rgba8Unorm);
  EXPECT_EQ(f.sampler, kAtlasSampler);
  EXPECT_EQ(f.mip_mode, MipMode::Single);
  EXPECT_TRUE(manager.take_uploads().empty());
  EXPECT_EQ(manager.texture_state(0)->state, LoadState::Loaded);
}

TEST(TextureManager, FullUpdateReplacesEverythingQueuedForItsTexture) {
  ManualJobs jobs;
  TextureManager manager(jobs.sink());
  const TextureId a = manager.create_texture(rgba(2, 2), kImageSampler, false);
  const TextureId b = manager.create_texture(rgba(3, 3), kImageSampler, false);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  // A partial update of the atlas queues behind the atlas's own full upload.
  manager.update_texture(0, PartialUpdate{rgba(1, 1), 0, 0, 0});
  manager.update_texture(a, FullUpdate{rgba(5, 5), kImageSampler, MipMode::Single});
  manager.update_texture(a, FullUpdate{rgba(6, 6), kImageSampler, MipMode::Single});
  manager.update_texture(a, PartialUpdate{rgba(1, 1), 1, 1, 0});
  const auto uploads = manager.take_uploads();
  // A full update drops every upload already queued for its id and goes to the back. So a's create
  // upload and its 5x5 image vanish, while b and the atlas partial keep their places, and a's
  // partial follows a's newest full one.
  ASSERT_EQ(uploads.size(), 5u);
  EXPECT_EQ(uploads[0].id, 0u);
  EXPECT_EQ(uploads[1].id, b);
  EXPECT_TRUE(std::holds_alternative<PartialUpdate>(uploads[2].update)) << "atlas partial stays";
  EXPECT_EQ(uploads[3].id, a);
  EXPECT_EQ(full(uploads[3]).image.width, 6u) << "only the newest full image of a";
  EXPECT_TRUE(std::holds_alternative<PartialUpdate>(uploads[4].update));
  // The state follows the newest full image at once, before any upload is taken.
  EXPECT_EQ(manager.texture_state(a)->width, 6u);
}

// A full upload the renderer could not make leaves each id showing what the renderer still shows
// for it: the previous image, or nothing (Loading, as after a failed first load).
TEST(TextureManager, FailedUploadsTakeBackWhatTheRendererShows) {
  ManualJobs jobs;
  TextureManager manager{jobs.sink()};
  const TextureId reloaded = manager.create_texture(rgba(4, 4), kImageSampler, false);
  const TextureId fresh = manager.create_texture(rgba(2, 2), kImageSampler, false);
  // Queues a newer 8x8 image, so the state of reloaded reads 8x8 until the failure comes back.
  manager.update_texture(reloaded, FullUpdate{rgba(8, 8), kImageSampler, MipMode::Single, nullptr});
  const TextureState old{LoadState::Loaded, TextureFormat::Rgba8Unorm, 4, 4, 1};
  // Each entry carries what the renderer still shows: the old 4x4 state, nothing for fresh, and an
  // id the manager never made, which must not gain an entry.
  const FailedUpload failed[] = {{reloaded, old}, {fresh, std::nullopt}, {999, std::nullopt}};
  manager.uploads_failed(failed);
  const auto reloaded_state = manager.texture_state(reloaded);
  EXPECT_EQ(reloaded_state->state, LoadState::Loaded);
  EXPECT_EQ(reloaded_state->width, 4u);
  EXPECT_EQ(manager.texture_state(fresh)->state, LoadState::Loading);
  EXPECT_FALSE(manager.texture_state(999));
}

TEST(TextureManager, HandlesReleaseTheirEntryWithTheLastReference) {
  ManualJobs jobs;
  TextureManager manager(jobs.sink());
  const TextureId id = manager.create_texture(rgba(2, 2), kImageSampler, true);
  // adopt takes over a reference rather than adding one, so two handles need a count of two.
  manager.table().borrow_mut()->entries.at(id).refcount = 2;
  TextureHandle first = manager.adopt(id);
  TextureHandle second = manager.adopt(id);
  first.reset();
  // Resetting an empty handle does nothing.
  first.reset();  // harmless twice
  EXPECT_TRUE(manager.texture_state(id));
  EXPECT_TRUE(manager.take_released().empty());
  // Moving leaves the source empty, so only one reference crosses over.
  TextureHandle moved = std::move(second);
  EXPECT_FALSE(second);
  // Assigning an empty handle releases the last reference. The entry goes, and take_released
  // reports its id exactly once.
  moved = TextureHandle();
  EXPECT_FALSE(manager.texture_state(id));
  EXPECT_EQ(manager.take_released(), std::vector<TextureId>{id});
  EXPECT_TRUE(manager.take_released().empty());
  // The queued upload of a released texture is left for the renderer to sort out.
  EXPECT_EQ(manager.take_uploads().size(), 2u);
}

class TextureManagerLoads : public testing::Test {
 protected:
  std::string png(const std::string& name, std::uint32_t width) {
    // Width by 1 pixel, PNG colour type 2 (RGB) at 8 bits, every channel byte 50.
    fixtures::PngSpec spec{width, 1, 2, 8, Bytes(width * 3, 50), {}, {}};
    return dir.file(name, fixtures::encode_png(spec));
  }
  // The directory outlives each test body, so the files written by png stay readable until decode
  // jobs run.
  fixtures::TempDir dir;
  ManualJobs jobs;
  TextureManager manager{jobs.sink()};
};

TEST_F(TextureManagerLoads, AsyncLoadStaysLoadingUntilItsResultIsPolled) {
  const std::string path = png("a.png", 4);
  (void)manager.take_uploads();
  // begin_load returns an id at once, in Loading, and queues one decode job.
  const TextureId id = manager.begin_load(path, kImageSampler, true);
  EXPECT_EQ(manager.texture_state(id)->state, LoadState::Loading);
  ASSERT_EQ(jobs.jobs.size(), 1u);
  jobs.run(0);
  // Running the job alone changes nothing: results land only when poll_loads runs on the calling
  // thread.
  EXPECT_EQ(manager.texture_state(id)->state, LoadState::Loading);
  manager.poll_loads();
  const auto state = manager.texture_state(id);
  EXPECT_EQ(state->state, LoadState::Loaded);
  EXPECT_EQ(state->width, 4u);
  // 4x1 with mipmaps asked has levels 4x1, 2x1 and 1x1.
  EXPECT_EQ(state->level_count, 3u);
  const auto uploads = manager.take_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The chain was built inside the job; the main thread only uploads the image's own levels.
  const ImageData& image = full(uploads[0]).image;
  EXPECT_EQ(full(uploads[0]).mip_mode, MipMode::FromImage);
  EXPECT_EQ(image.mip_level_count, 3u);
  Bytes grey;
  // Seven pixels across the three levels, laid out level after level in one buffer. The RGB source
  // gains alpha 255.
  for (int pixel = 0; pixel < 4 + 2 + 1; ++pixel) grey.insert(grey.end(), {50, 50, 50, 255});
  EXPECT_EQ(image.bytes, grey) << "levels 4x1, 2x1, 1x1 of an even grey";
  EXPECT_EQ(full(uploads[0]).sampler, kImageSampler);
}

TEST(TextureManagerJobs, ADecodeThatThrowsIsAFailedLoadAndTheNextLoadWorks) {
  log::Capture capture;
  ManualJobs jobs;
  // A decoder that throws for two paths. The job must catch both, or the later loads would never
  // end.
  TextureManager manager(jobs.sink(), [](std::string_view path) -> Result<ImageData> {
    if (path == "alloc") throw std::bad_alloc();
    if (path == "throw") throw std::runtime_error("decoder broke");
    return rgba(2, 2);
  });
  const TextureId a = manager.begin_load("alloc", kImageSampler, false);
  const TextureId b = manager.begin_load("throw", kImageSampler, true);
  const TextureId c = manager.begin_load("fine", kImageSampler, true);
  ASSERT_EQ(jobs.jobs.size(), 3u);
  // Three run(0) calls run the jobs in the order they were queued.
  for (int i = 0; i < 3; ++i) jobs.run(0);
  manager.poll_loads();
  // A throwing decode counts as a failed load: the entry stays Loading, as after any failed first
  // load.
  EXPECT_EQ(manager.texture_state(a)->state, LoadState::Loading);
  EXPECT_EQ(manager.texture_state(b)->state, LoadState::Loading);
  EXPECT_EQ(manager.texture_state(c)->state, LoadState::Loaded);
  // 2x2 with mipmaps asked gives two levels.
  EXPECT_EQ(manager.texture_state(c)->level_count, 2u);
  // bad_alloc is reported as out of memory, and other exceptions by their what() text.
  EXPECT_EQ(capture.messages(log::Level::Warn, log::target::textures),
            (std::vector<std::string>{"Unable to load image from alloc: out of memory",
                                      "Unable to load image from throw: decoder broke"}));
}

TEST(TextureManagerJobs, ThePoolSurvivesAThrowingDecodeAndLoadsTheNextFile) {
  log::Capture capture;
  fixtures::TempDir dir;
  const std::string good =
      dir.file("good.png", fixtures::encode_png({2, 2, 6, 8, Bytes(16, 7), {}, {}}));
  // An empty sink leaves the decodes to the worker pool.
  TextureManager manager(TextureManager::JobSink{}, [](std::string_view path) -> Result<ImageData> {
    if (path.ends_with("bad")) throw std::bad_alloc();
    return load_image_file(path);
  });
  std::vector<TextureId> ids;
  // The good file is queued behind eight throwing loads, so it loads only if the workers keep
  // running after each throw.
  for (int i = 0; i < 8; ++i) ids.push_back(manager.begin_load("bad", kImageSampler, false));
  const TextureId last = manager.begin_load(good, kImageSampler, false);
  // The loop polls because results land only through poll_loads. The deadline keeps a hang from
  // stalling the suite.
  const auto deadline =
      std::chrono::steady_clock::now() + test::hang_limit(std::chrono::seconds(5));
  while (manager.texture_state(last)->state != LoadState::Loaded &&
         std::chrono::steady_clock::now() < deadline) {
    manager.poll_loads();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(manager.texture_state(last)->state, LoadState::Loaded);
  for (TextureId id : ids) EXPECT_EQ(manager.texture_state(id)->state, LoadState::Loading);
}

TEST_F(TextureManagerLoads, FailedLoadLogsAndLeavesTheEntryAlone) {
  log::Capture capture;
  // A path in the temp directory that was never written.
  const std::string missing = (dir.path() / "missing.png").string();
  const TextureId id = manager.begin_load(missing, kImageSampler, false);
  jobs.run(0);
  manager.poll_loads();
  EXPECT_EQ(manager.texture_state(id)->state, LoadState::Loading);
  // The message carries the system's error text and its number.
  EXPECT_EQ(capture.messages(log::Level::Warn, log::target::textures),
            std::vector<std::string>{"Unable to load image from " + missing +
                                     ": No such file or directory (os error 2)"});
}

// An image beyond the renderer's limits is a failed load in its decode job: the warn line, no
// upload, and the entry as it was (still loading, or its old image).
TEST_F(TextureManagerLoads, AnImageBeyondTheLimitsIsAFailedLoad) {
  const std::string wide = png("wide.png", 5);
  // Limits of 4 pixels and 1 layer, as the message reads, so a 5-pixel-wide image exceeds them.
  manager.set_limits(TextureLimits{4, 1});
  (void)manager.take_uploads();
  log::Capture capture;
  const TextureId id = manager.begin_load(wide, kImageSampler, true);
  jobs.run(0);
  manager.poll_loads();
  EXPECT_EQ(manager.texture_state(id)->state, LoadState::Loading);
  EXPECT_TRUE(manager.take_uploads().empty());
  EXPECT_EQ(capture.messages(log::Level::Warn, log::target::textures),
            std::vector<std::string>{"Unable to load image from " + wide +
                                     ": an image of 5 x 1 with 1 layers exceeds the device's "
                                     "limits (4 pixels, 1 layers)"});
  // A reload that fits makes the entry Loaded at width 4.
  manager.reload_async(id, png("fits.png", 4), kImageSampler, false);
  jobs.run(0);
  manager.poll_loads();
  EXPECT_EQ(manager.texture_state(id)->width, 4u);
  // A later reload that is too large fails and keeps the 4-wide image.
  manager.reload_async(id, wide, kImageSampler, false);
  jobs.run(0);
  manager.poll_loads();
  EXPECT_EQ(manager.texture_state(id)->width, 4u);
  // Every load, failed or applied, has had its end polled.
  EXPECT_EQ(manager.outstanding_loads(), 0u);
}

// The texture freed while its decode was running: the decode finishes and its result goes.
TEST_F(TextureManagerLoads, ResultForAFreedTextureIsDiscarded) {
  log::Capture capture;
  const std::string path = png("a.png", 2);
  TextureHandle handle = manager.adopt(manager.begin_load(path, kImageSampler, false));
  const TextureId id = handle.id();
  // The decode finishes while the handle still holds the texture.
  jobs.run(0);
  // Dropping the only reference frees the entry before its result is polled.
  handle.reset();
  (void)manager.take_uploads();
  manager.poll_loads();
  // The orphaned result is dropped without queuing an upload, with a debug line only.
  EXPECT_TRUE(manager.take_uploads().empty());
  EXPECT_EQ(
      capture.messages(log::Level::Debug, log::target::textures),
      std::vector<std::string>{"Discarding load result for freed texture " + std::to_string(id)});
}

// A queued decode whose texture is gone by the time it runs decodes nothing: first loads and
// reloads alike, unloaded or collected. A texture that another handle still holds is decoded.
TEST(TextureManagerJobs, AQueuedLoadWhoseTextureIsGoneDecodesNothing) {
  log::Capture capture;
  ManualJobs jobs;
  std::vector<std::string> decoded;
  // Records each path actually decoded.
  TextureManager manager(jobs.sink(), [&](std::string_view path) -> Result<ImageData> {
    decoded.emplace_back(path);
    return rgba(2, 2);
  });
  TextureHandle first = manager.adopt(manager.begin_load("first", kImageSampler, false));
  TextureHandle loaded = manager.adopt(manager.create_texture(rgba(1, 1), kImageSampler, false));
  manager.reload_async(loaded.id(), "reload", kImageSampler, false);
  TextureHandle reloaded = manager.adopt(manager.begin_load("first", kImageSampler, false));
  manager.reload_async(reloaded.id(), "reload of a load", kImageSampler, false);
  const TextureId shared = manager.begin_load("shared", kImageSampler, false);
  // Two references, so dropping one handle leaves shared alive.
  manager.table().borrow_mut()->entries.at(shared).refcount = 2;
  TextureHandle one = manager.adopt(shared), other = manager.adopt(shared);
  // A reload for an id that has no entry is still queued and counted.
  manager.reload_async(999, "never loaded", kImageSampler, false);
  const TextureId live = manager.begin_load("live", kImageSampler, false);
  first.reset();
  loaded.reset();
  reloaded.reset();
  one.reset();
  // Seven loads: four for textures now freed, one for an id that never existed, and the two for
  // shared and live.
  EXPECT_EQ(manager.outstanding_loads(), 7u);
  while (!jobs.jobs.empty()) jobs.run(0);
  // Only the loads whose textures still exist are decoded, in queue order.
  EXPECT_EQ(decoded, (std::vector<std::string>{"shared", "live"}));
  EXPECT_EQ(manager.outstanding_loads(), 7u) << "ended, not yet polled";
  manager.poll_loads();
  EXPECT_EQ(manager.outstanding_loads(), 0u);
  EXPECT_EQ(manager.texture_state(live)->state, LoadState::Loaded);
  EXPECT_EQ(manager.texture_state(shared)->state, LoadState::Loaded);
  // Skipped loads end quietly, with no warnings.
  EXPECT_TRUE(capture.messages(log::Level::Warn, log::target::textures).empty());
}

TEST_F(TextureManagerLoads, StaleResultsNeverOverwriteANewerImage) {
  const std::string older = png("older.png", 2), newer = png("newer.png", 3);
  // Two reloads finishing in reverse order.
  const TextureId id = manager.begin_load(older, kImageSampler, false);
  jobs.run(0);
  manager.poll_loads();
  // Positions 0 and 1 hold the older and the newer reload, so run(1) finishes the newer first.
  manager.reload_async(id, older, kImageSampler, false);
  manager.reload_async(id, newer, kImageSampler, false);
  jobs.run(1);
  manager.poll_loads();
  jobs.run(0);
  manager.poll_loads();
  // The older request ran last but was made first, so it is stale and the 3-wide image stays.
  EXPECT_EQ(manager.texture_state(id)->width, 3u);
  // An asynchronous load overtaken by a synchronous one.
  manager.reload_async(id, older, kImageSampler, false);
  // A synchronous full update counts as newer than the load queued before it.
  manager.update_texture(id, FullUpdate{rgba(7, 7), kImageSampler, MipMode::Single});
  jobs.run(0);
  manager.poll_loads();
  EXPECT_EQ(manager.texture_state(id)->width, 7u);
  const auto uploads = manager.take_uploads();
  ASSERT_FALSE(uploads.empty());
  // No upload from the stale load follows the 7x7 one.
  EXPECT_EQ(full(uploads.back()).image.width, 7u);
}

TEST_F(TextureManagerLoads, EarlierResultStillCountsWhenTheLaterRequestFails) {
  log::Capture capture;
  const std::string first = png("first.png", 2), second = png("second.png", 5);
  const std::string missing = (dir.path() / "missing.png").string();
  struct Case {
    const char* name;
    std::vector<std::size_t> order;  // queue positions, run one after another
    std::uint32_t width;
  } cases[] = {
      // A request that fails overtakes nothing: the image before it is shown.
      {"later_fails_first", {1, 0}, 2},
      {"in_order", {0, 0, 0}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new texture, and the queue is empty by the end of each case, so the
    // positions in order refer to this case's jobs.
    const TextureId id = manager.begin_load(first, kImageSampler, false);
    manager.reload_async(id, missing, kImageSampler, false);
    // Only the in-order case adds a third request, for the 5-wide image.
    if (c.order.size() == 3) manager.reload_async(id, second, kImageSampler, false);
    for (std::size_t index : c.order) {
      // Polling after each job makes the order of results the order of runs.
      jobs.run(index);
      manager.poll_loads();
    }
    const auto state = manager.texture_state(id);
    EXPECT_EQ(state->state, LoadState::Loaded);
    EXPECT_EQ(state->width, c.width);
  }
}

// Every load begun counts until the poll that takes its end: applied, failed, stale or orphaned.
TEST_F(TextureManagerLoads, OutstandingLoadsCountUntilTheirEndIsPolled) {
  const std::string small = png("small.png", 2), large = png("large.png", 3);
  const std::string missing = (dir.path() / "missing.png").string();
  EXPECT_EQ(manager.outstanding_loads(), 0u);
  const TextureId id = manager.begin_load(small, kImageSampler, false);
  manager.reload_async(id, large, kImageSampler, false);  // finishes first: the other is stale
  TextureHandle orphan = manager.adopt(manager.begin_load(small, kImageSampler, false));
  // A load of a file that does not exist, which will fail.
  manager.begin_load(missing, kImageSampler, false);
  // Four loads: the first one, its reload, the orphan and the missing file.
  EXPECT_EQ(manager.outstanding_loads(), 4u);
  orphan.reset();
  // Position 1 is the reload of the 3-wide image.
  jobs.run(1);
  EXPECT_EQ(manager.outstanding_loads(), 4u);  // finished, not yet polled
  manager.poll_loads();
  // Only the end that was polled comes off the count.
  EXPECT_EQ(manager.outstanding_loads(), 3u);
  jobs.run(0);
  jobs.run(0);
  // These three jobs are the first load (now stale), the orphan and the missing file.
  jobs.run(0);
  manager.poll_loads();
  EXPECT_EQ(manager.outstanding_loads(), 0u);
  EXPECT_EQ(manager.texture_state(id)->width, 3u);
  // Polling with nothing pending leaves the count at zero.
  manager.poll_loads();
  EXPECT_EQ(manager.outstanding_loads(), 0u);
}

TEST(TextureManagerPool, DecodesOnTheWorkersAndDeliversAtThePoll) {
  fixtures::TempDir dir;
  // A manager built without a sink runs its decodes on the worker pool.
  TextureManager manager;
  std::vector<TextureId> ids;
  for (std::uint32_t i = 1; i <= 8; ++i) {
    // Image i is i pixels wide and 2 tall, RGB.
    fixtures::PngSpec spec{i, 2, 2, 8, Bytes(i * 2 * 3, 7), {}, {}};
    ids.push_back(manager.begin_load(
        dir.file(std::to_string(i) + ".png", fixtures::encode_png(spec)), kImageSampler, false));
  }
  const auto deadline =
      std::chrono::steady_clock::now() + test::hang_limit(std::chrono::seconds(20));
  auto all_loaded = [&] {
    for (TextureId id : ids)
      if (manager.texture_state(id)->state != LoadState::Loaded) return false;
    return true;
  };
  while (!all_loaded() && std::chrono::steady_clock::now() < deadline) {
    manager.poll_loads();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(all_loaded());
  // Widths 1 to 8 show that each id got its own file's result, whatever order the workers ran in.
  for (std::uint32_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(manager.texture_state(ids[i])->width, i + 1);
}

// Loads dropped while every worker is busy are never decoded: once the workers are free, the one
// live load queued behind them is decoded next, and each dropped load counts until the poll that
// takes its end.
TEST(TextureManagerPool, DroppedLoadsAreSkippedAndTheLiveLoadBehindThemIsDecodedNext) {
  // Enough dropped loads that walking past them in the queue must not cost a decode each.
  constexpr int kDropped = 2000;
  std::mutex mutex;
  std::condition_variable changed;
  int busy = 0;
  bool open = false;
  std::vector<std::string> decoded;
  TextureManager manager(TextureManager::JobSink{},
                         [&](std::string_view path) -> Result<ImageData> {
                           // The mutex guards decoded, busy and open. wait releases it while a
                           // busy decode blocks.
                           std::unique_lock lock(mutex);
                           decoded.emplace_back(path);
                           // Each busy decode holds its worker until open is set, so kThreads of
                           // them fill the pool.
                           if (path == "busy") {
                             ++busy;
                             changed.notify_all();
                             changed.wait(lock, [&] { return open; });
                           }
                           return rgba(2, 2);
                         });
  const auto limit = test::hang_limit(std::chrono::seconds(20));
  std::vector<TextureHandle> workers;
  for (int i = 0; i < worker_pool::WorkerPool::kThreads; ++i)
    workers.push_back(manager.adopt(manager.begin_load("busy", kImageSampler, false)));
  {
    std::unique_lock lock(mutex);
    // Waits until every worker is inside a busy decode, so every later load stays queued.
    ASSERT_TRUE(
        changed.wait_for(lock, limit, [&] { return busy == worker_pool::WorkerPool::kThreads; }));
  }
  for (int i = 0; i < kDropped; ++i)
    manager.adopt(manager.begin_load("dropped", kImageSampler, false)).reset();
  const TextureId live = manager.begin_load("live", kImageSampler, false);
  // kDropped + 5, and the five decodes checked below, hold when kThreads is 4: the busy loads plus
  // live.
  EXPECT_EQ(manager.outstanding_loads(), std::size_t(kDropped + 5));
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  // Once open is set, the workers return and take the next queued jobs.
  changed.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (manager.texture_state(live)->state != LoadState::Loaded &&
         std::chrono::steady_clock::now() < deadline) {
    manager.poll_loads();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(manager.texture_state(live)->state, LoadState::Loaded);
  {
    std::lock_guard lock(mutex);
    // No dropped load was decoded, and live was decoded last, after the busy ones.
    EXPECT_EQ(std::count(decoded.begin(), decoded.end(), "dropped"), 0);
    EXPECT_EQ(decoded.back(), "live");
    EXPECT_EQ(decoded.size(), 5u);
  }
  // Dropped loads still count until polls take their ends.
  while (manager.outstanding_loads() != 0 && std::chrono::steady_clock::now() < deadline) {
    manager.poll_loads();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(manager.outstanding_loads(), 0u);
}

// The share of the pages of [p, p + size) in memory; none when they are not all mapped.
std::optional<double> resident_share(const void* p, std::size_t size) {
  // mincore needs a page-aligned start, so the address rounds down to its page. Page sizes are
  // powers of two, so masking works.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(p) + size;
  // One status byte per page, with the span rounded up to whole pages.
  std::vector<unsigned char> resident((end - start + page - 1) / page);
  // mincore fails when any page in the range is unmapped. unmapped reads that failure as memory
  // given back.
  if (::mincore(reinterpret_cast<void*>(start), end - start, resident.data()) != 0)
    return std::nullopt;
  // The low bit of each byte marks a page that is in memory.
  return double(std::count_if(resident.begin(), resident.end(), [](auto v) { return v & 1; })) /
         double(resident.size());
}

// Whether the pages of [p, p + size) are all gone from the address space: given back to the system.
bool unmapped(const void* p, std::size_t size) { return !resident_share(p, size); }

// The decoded pixels freed on the worker (level 0, once the chain is embedded beside it) and the
// image freed after its upload go back to the system, though glibc's mmap threshold has risen past
// their size, as any freed mapping of the process makes it rise: in the arenas they stayed.
TEST(TextureManagerPool, FreedPixelsGoBackToTheSystemOnEveryThread) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP()
      << "under AddressSanitizer pixels come from its allocator, which checks their bounds";
#endif
  // volatile keeps the compiler from removing the malloc and free pair.
  void* volatile mapped = std::malloc(16 << 20);  // glibc's threshold rises to its size
  std::free(mapped);
  fixtures::TempDir dir;
  // A 1024x1024 RGBA image, 4 MiB at level 0.
  const std::string path =
      dir.file("large.png", fixtures::encode_png({1024, 1024, 6, 8, Bytes(1024 * 1024 * 4, 7)}));
  std::atomic<const void*> level0{nullptr};
  // Each job runs on a new thread that is joined at once, so begin_load returns with the decode
  // done and one poll applies it.
  TextureManager manager{[](TextureManager::Job job) { std::thread(std::move(job)).join(); },
                         [&](std::string_view p) {
                           Result<ImageData> image = load_image_file(p);
                           // Records where level 0's pixels lived, so the range can be checked
                           // after they are freed.
                           if (image) level0 = image->bytes.data();
                           return image;
                         }};
  const TextureId id = manager.begin_load(path, kImageSampler, true);
  manager.poll_loads();
  ASSERT_EQ(manager.texture_state(id)->state, LoadState::Loaded);
  // Only mincore looks at the range; the freed memory itself is never read.
  EXPECT_TRUE(unmapped(level0, 1024 * 1024 * 4)) << "level 0, freed on the worker";
  const void* image = nullptr;
  std::size_t size = 0;
  {
    auto uploads = manager.take_uploads();
    ASSERT_FALSE(uploads.empty());
    const ImageData& uploaded = full(uploads.back()).image;
    // 1024 on each side gives 11 levels.
    EXPECT_EQ(uploaded.mip_level_count, 11u);
    // The address and size are taken while the upload lives. The block's end destroys the uploads
    // and frees the image.
    image = uploaded.bytes.data();
    size = uploaded.bytes.size();
  }
  EXPECT_TRUE(unmapped(image, size)) << "the image with its chain, freed after its upload";
}

// A large texture released: some polls later the pool trims the heap, so that memory freed
// through malloc by others (a CPU device's texture memory and staging) goes back to the system,
// though glibc keeps a block that size in its arena once its mmap threshold has risen.
TEST(TextureManagerPool, ALargeReleaseHasThePoolTrimTheHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed blocks in quarantine";
#endif
  void* volatile mapped = std::malloc(16 << 20);  // glibc's threshold rises to its size
  std::free(mapped);
  // An 8 MiB block, under the raised threshold, so glibc serves it from its arena.
  const std::size_t size = 8 << 20;
  auto* freed = static_cast<unsigned char*>(std::malloc(size));
  volatile unsigned char* pages = freed;  // written as the device writes a texture's memory
  // Writing one byte every 512 touches every page, making all of them resident.
  for (std::size_t i = 0; i < size; i += 512) pages[i] = 1;
  // Keeps the block off the top of the heap, which glibc trims by itself past a bound.
  std::unique_ptr<char, decltype(&std::free)> after(static_cast<char*>(std::malloc(64)), std::free);
  std::free(freed);
  // Freed, it still sits in the arena with its pages resident.
  ASSERT_GT(resident_share(freed, size).value_or(0), 0.9) << "glibc keeps it";

  TextureManager manager;
  // A 1024x256 RGBA texture, 1 MiB, created and released at once.
  manager.adopt(manager.create_texture(rgba(1024, 256), kImageSampler, false)).reset();
  // The trim comes only after kPollsBeforeHeapTrim polls. The loop that follows then waits up to
  // 20 seconds for at most half the pages to stay resident.
  for (std::uint32_t i = 0; i < TextureManager::kPollsBeforeHeapTrim; ++i) manager.poll_loads();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (resident_share(freed, size).value_or(0) > 0.5 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(resident_share(freed, size).value_or(0), 0.5);
}

// Staging memory that counts what is alive, and fails while told to.
struct CountingStaging final : StagingSource {
  struct Pixels final : StagedPixels {
    // live rises as each buffer is made and falls as it is destroyed, so it counts staged buffers
    // not yet freed.
    Pixels(std::atomic<int>& live, std::uint64_t size) : live(live), bytes_(size, 0xEE) { ++live; }
    ~Pixels() override { --live; }
    std::span<std::uint8_t> bytes() override { return bytes_; }
    std::atomic<int>& live;
    std::vector<std::uint8_t> bytes_;
  };
  Result<std::unique_ptr<StagedPixels>> stage(std::uint64_t size) override {
    // While failing is set, every request fails with that message.
    if (failing) return fail("device out of memory");
    return std::make_unique<Pixels>(live, size);
  }
  std::atomic<int> live{0};
  std::atomic<bool> failing{false};
};

// Images by name: "big" fills a whole mebibyte, so it is staged; "small" is not.
class TextureManagerStaging : public testing::Test {
 protected:
  static ImageData gradient(std::uint32_t w, std::uint32_t h) {
    ImageData image = rgba(w, h);
    // Byte i is i * 7 / 5 cut to 8 bits, so neighbouring bytes always differ by 1 or 2, and a
    // misplaced byte fails the comparison.
    for (std::size_t i = 0; i < image.bytes.size(); ++i) image.bytes[i] = std::uint8_t(i * 7 / 5);
    return image;
  }
  // Every test sends large uploads through the counting source.
  void SetUp() override { manager.set_staging(staging); }
  // Runs every queued job and polls; the staged image of the one upload taken, or null.
  std::shared_ptr<StagedPixels> load_staged(TextureId id) {
    while (!jobs.jobs.empty()) jobs.run(0);
    manager.poll_loads();
    auto uploads = manager.take_uploads();
    // Moves the staged pointer out, so the uploads dropped on return no longer hold it.
    for (auto& u : uploads)
      if (u.id == id) return std::move(std::get<FullUpdate>(u.update).staged);
    return nullptr;
  }
  std::shared_ptr<CountingStaging> staging = std::make_shared<CountingStaging>();
  ManualJobs jobs;
  // big is 512x512, 1 MiB of RGBA, which is staged; small, 16x16, is not.
  TextureManager manager{jobs.sink(), [](std::string_view path) -> Result<ImageData> {
                           return path == "big" ? gradient(512, 512) : gradient(16, 16);
                         }};
};

TEST_F(TextureManagerStaging, LargeImagesArriveInStagingMemoryWithTheirChain) {
  struct Case {
    const char* name;
    const char* path;
    bool mipmaps;
    bool staged;
    std::uint32_t levels;
  } cases[] = {
      {"large_with_chain", "big", true, true, 10},
      {"large_one_level", "big", false, true, 1},
      {"small_stays_in_its_bytes", "small", true, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)manager.take_uploads();
    const TextureId id = manager.begin_load(c.path, kImageSampler, c.mipmaps);
    while (!jobs.jobs.empty()) jobs.run(0);
    manager.poll_loads();
    auto uploads = manager.take_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].id, id);
    FullUpdate& f = std::get<FullUpdate>(uploads[0].update);
    ImageData expected = c.path == std::string("big") ? gradient(512, 512) : gradient(16, 16);
    // embed_mip_chain appends the chain to level 0's bytes, the layout the staged copy must match.
    if (c.mipmaps) embed_mip_chain(expected);
    EXPECT_EQ(f.image.mip_level_count, c.levels);
    EXPECT_EQ(f.image.width, expected.width);
    EXPECT_EQ(bool(f.staged), c.staged);
    if (c.staged) {
      // A staged upload carries its pixels only in staging memory, leaving image.bytes empty.
      EXPECT_TRUE(f.image.bytes.empty());
      const auto staged = f.staged->bytes();
      EXPECT_TRUE(
          std::equal(staged.begin(), staged.end(), expected.bytes.begin(), expected.bytes.end()));
    } else {
      EXPECT_EQ(f.image.bytes, expected.bytes);
    }
  }
  // Without a source every image keeps its bytes.
  manager.set_staging(nullptr);
  const TextureId plain = manager.begin_load("big", kImageSampler, false);
  // Without a source nothing is staged, so load_staged finds no pointer.
  EXPECT_EQ(load_staged(plain), nullptr);
  // Every buffer staged in the cases was freed when its upload went.
  EXPECT_EQ(staging->live, 0);
}

// Staged memory that no upload will use goes back at once, whichever way its load ends.
TEST_F(TextureManagerStaging, DroppedLoadsGiveBackTheirStagingMemory) {
  // Orphaned: its texture was freed before the result arrived.
  TextureHandle orphan = manager.adopt(manager.begin_load("big", kImageSampler, true));
  jobs.run(0);
  // The decode staged its pixels inside the job, before any poll.
  EXPECT_EQ(staging->live, 1);
  orphan.reset();
  manager.poll_loads();
  // Polling the orphaned result frees its staged buffer.
  EXPECT_EQ(staging->live, 0);

  // Stale: an image from outside overtook the load.
  const TextureId id = manager.begin_load("big", kImageSampler, true);
  // The returned pointer is a temporary, freed at the end of the statement.
  EXPECT_NE(load_staged(id), nullptr);
  EXPECT_EQ(staging->live, 0) << "the upload taken and dropped";
  manager.reload_async(id, "big", kImageSampler, true);
  // A full update after the reload makes the reload's result stale.
  manager.update_texture(id, FullUpdate{rgba(2, 2), kImageSampler, MipMode::Single});
  jobs.run(0);
  manager.poll_loads();
  EXPECT_EQ(staging->live, 0);

  // Superseded in the queue: a later image for the same texture replaces the queued upload.
  manager.reload_async(id, "big", kImageSampler, true);
  // Two reloads. The newer asks for no chain but is still staged, at 1 MiB.
  manager.reload_async(id, "big", kImageSampler, false);
  jobs.run(0);
  manager.poll_loads();
  // The first result is applied and queued, holding one buffer.
  EXPECT_EQ(staging->live, 1);
  jobs.run(0);
  manager.poll_loads();
  // The newer result replaces the queued upload, freeing the older buffer and holding its own, so
  // the count is still one.
  EXPECT_EQ(staging->live, 1);
  auto uploads = manager.take_uploads();
  ASSERT_EQ(uploads.size(), 1u);  // only the newest load's
  EXPECT_EQ(std::get<FullUpdate>(uploads[0].update).image.mip_level_count, 1u);
  uploads.clear();
  // Clearing the taken uploads frees the last buffer.
  EXPECT_EQ(staging->live, 0);
}

TEST_F(TextureManagerStaging, NoStagingMemoryIsAFailedLoadAndTheNextLoadWorks) {
  log::Capture capture;
  staging->failing = true;
  const TextureId failed = manager.begin_load("big", kImageSampler, true);
  // Missing staging memory is a failed load: no upload, the entry left Loading, and the load
  // counted off.
  EXPECT_EQ(load_staged(failed), nullptr);
  EXPECT_EQ(manager.texture_state(failed)->state, LoadState::Loading);
  EXPECT_EQ(manager.outstanding_loads(), 0u);
  EXPECT_EQ(capture.messages(log::Level::Warn, log::target::textures),
            std::vector<std::string>{
                "Unable to load image from big: no staging memory for its upload: device out of "
                "memory"});
  staging->failing = false;
  const TextureId next = manager.begin_load("big", kImageSampler, true);
  EXPECT_NE(load_staged(next), nullptr);
  EXPECT_EQ(manager.texture_state(next)->state, LoadState::Loaded);
}

using TextureManagerDeathTest = TextureManagerLoads;

TEST_F(TextureManagerDeathTest, PartialUpdatesNeedALoadedSingleLevelTextureOfTheSameFormat) {
  // A file that is not there, whose job is never run, so the texture stays Loading.
  const TextureId loading = manager.begin_load("nowhere.png", kImageSampler, false);
  const TextureId bc1 =
      manager.create_texture(block_image(TextureFormat::Bc1RgbaUnorm, 1), kImageSampler, false);
  // Mipmaps asked on 4x4 gives it a chain, which rules out partial updates.
  const TextureId mipped = manager.create_texture(rgba(4, 4), kImageSampler, true);
  // EXPECT_DEATH runs each call in a child process, so the three misuses are checked one apart
  // from another. Each message names the texture.
  EXPECT_DEATH(
      manager.update_texture(loading, PartialUpdate{rgba(1, 1), 0, 0, 0}),
      "partial update for texture " + std::to_string(loading) + ", which has not finished loading");
  EXPECT_DEATH(
      manager.update_texture(bc1, PartialUpdate{rgba(1, 1), 0, 0, 0}),
      "format of partial update must match format of existing texture " + std::to_string(bc1));
  EXPECT_DEATH(manager.update_texture(mipped, PartialUpdate{rgba(1, 1), 0, 0, 0}),
               "partial updates are not supported for textures with mipmaps \\(texture " +
                   std::to_string(mipped) + "\\)");
}

}  // namespace
}  // namespace ostrafel::textures
