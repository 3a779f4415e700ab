/*
 * Keeps a table of texture entries, shared through table_, keyed by TextureId and holding each
 * texture's state, reference count, load generation and liveness token, plus the uploads and
 * releases queued for the renderer. create_texture, update_texture and finished loads queue
 * PendingUploads, which the renderer collects with take_uploads; freed ids are collected with
 * take_released. begin_load and reload_async send a decode job to the sink, which is the manager's
 * own worker pool unless one is given. The job runs decode_for_upload and leaves its outcome in
 * the mutex-guarded Results. poll_loads then moves those outcomes into the table on the caller's
 * thread and drops any that a newer generation has overtaken, so a finished load reaches
 * take_uploads only after a poll.
 */
#include "textures/textures.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "textures/mipmap.hpp"
#include "util/log.hpp"
#include "worker_pool/worker_pool.hpp"

namespace ostrafel::textures {

// Every format other than Rgba8Unorm counts as block-compressed, so a new uncompressed format
// would need this test changed.
bool is_block_compressed(TextureFormat format) { return format != TextureFormat::Rgba8Unorm; }

// For Rgba8Unorm the block is a single pixel, so this returns bytes per pixel.
std::uint32_t bytes_per_block(TextureFormat format) {
  switch (format) {
    case TextureFormat::Rgba8Unorm: return 4;
    case TextureFormat::Bc1RgbaUnorm: return 8;
    case TextureFormat::Bc2RgbaUnorm:
    case TextureFormat::Bc3RgbaUnorm:
    case TextureFormat::Bc7RgbaUnorm: return 16;
  }
  // Reached only for a value outside the listed enumerators, which is then sized as a pixel of
  // RGBA8.
  return 4;
}

std::uint32_t block_size(TextureFormat format) { return is_block_compressed(format) ? 4 : 1; }

// Rounds each dimension up to whole blocks. For example, BC1 at 10 x 6, level 1, is 5 x 3, which
// makes 2 x 1 blocks and 16 bytes. A level of 32 or more gives 1 x 1, since shifting a 32-bit
// value that far is undefined.
std::uint64_t level_byte_size(TextureFormat format, std::uint32_t width, std::uint32_t height,
                              std::uint32_t level) {
  const std::uint64_t w = level < 32 ? std::max<std::uint32_t>(width >> level, 1) : 1;
  const std::uint64_t h = level < 32 ? std::max<std::uint32_t>(height >> level, 1) : 1;
  const std::uint64_t b = block_size(format);
  return ((w + b - 1) / b) * ((h + b - 1) / b) * bytes_per_block(format);
}

// An image carrying two or more levels uses them whatever the flag says. A one-level image with
// mipmaps asked for gets generated levels only if it is RGBA8, because block-compressed images
// stay at a single level. Every other case is Single.
MipMode choose_mip_mode(const ImageData& image, bool mipmaps) {
  if (image.mip_level_count < 2 && mipmaps)
    return is_block_compressed(image.format) ? MipMode::Single : MipMode::Generate;
  return image.mip_level_count >= 2 ? MipMode::FromImage : MipMode::Single;
}

std::uint32_t texture_level_count(const ImageData& image, MipMode mode) {
  switch (mode) {
    case MipMode::Single: return 1;
    case MipMode::Generate:
      // Same count as full_mip_level_count, so the state set here matches what embed_mip_chain
      // produces.
      return static_cast<std::uint32_t>(std::bit_width(std::max(image.width, image.height)));
    case MipMode::FromImage: return image.mip_level_count;
  }
  return 1;
}

Result<void> image_fits(const ImageData& image, const std::optional<TextureLimits>& limits) {
  // Without known device limits, every size passes.
  if (!limits) return {};
  if (image.width > limits->max_dimension || image.height > limits->max_dimension ||
      image.layers > limits->max_layers)
    return fail(fmt::format(
        "an image of {} x {} with {} layers exceeds the device's limits "
        "({} pixels, {} layers)",
        image.width, image.height, image.layers, limits->max_dimension, limits->max_layers));
  return {};
}

// ---- handles ----

TextureHandle::TextureHandle(TextureHandle&& other) noexcept
    : table_(std::move(other.table_)), id_(other.id_) {
  // Emptied so that destroying or resetting the moved-from handle does not release the same
  // reference a second time.
  other.table_ = Shared<TextureTable>();
}

TextureHandle& TextureHandle::operator=(TextureHandle&& other) noexcept {
  if (this != &other) {
    // Releases this handle's current reference before it takes over the other one.
    reset();
    table_ = std::move(other.table_);
    other.table_ = Shared<TextureTable>();
    id_ = other.id_;
  }
  return *this;
}

// The last reference erases the entry and queues its id for take_released. Erasing also drops the
// entry's alive token, so a decode still queued for it is skipped. An id that is already gone
// changes nothing.
void TextureHandle::reset() {
  if (!table_) return;
  {
    auto table = table_.borrow_mut();
    const auto it = table->entries.find(id_);
    if (it != table->entries.end()) {
      if (it->second.refcount <= 1) {
        const TextureState& s = it->second.state;
        // Estimated as RGBA8 whatever the format, in 64 bits so large sizes cannot overflow. It
        // makes the next poll_loads schedule a heap trim.
        if (std::uint64_t{s.width} * s.height * 4 >= TextureManager::kStagedUploadBytes)
          table->large_released = true;
        table->entries.erase(it);
        table->released.push_back(id_);
      } else {
        --it->second.refcount;
      }
    }
  }
  table_ = Shared<TextureTable>();
}

// ---- manager ----

struct ImageLoadResult {
  ImageData image;
  std::shared_ptr<StagedPixels> staged;
  TextureId id;
  // The entry's generation when the load was submitted, which poll_loads compares with
  // applied_generation.
  std::uint64_t generation;
  SamplerOptions sampler;
  bool mipmaps;
};

// Shared through a shared_ptr with every queued job, so a job that outlives the manager still has
// somewhere to write. mutex guards both fields.
struct TextureManager::Results {
  std::mutex mutex;
  std::vector<ImageLoadResult> ready;
  // Loads that ended without an image since the last poll: failed, or skipped for a freed texture.
  std::size_t without_image = 0;
};

namespace {

ImageData white_texel() {
  ImageData image;
  image.bytes = {0xFF, 0xFF, 0xFF, 0xFF};
  image.width = 1;
  image.height = 1;
  return image;
}

}  // namespace

TextureManager::TextureManager() : TextureManager(JobSink{}) {}

TextureManager::TextureManager(JobSink sink, ImageLoader loader)
    : table_(Shared<TextureTable>::make()),
      results_(std::make_shared<Results>()),
      loader_(std::move(loader)) {
  // Created before the sink exists, since create_texture only queues an upload and submits no job.
  create_texture(white_texel(), kAtlasSampler, false);
  if (sink) {
    sink_ = std::move(sink);
  } else {
    pool_ = std::make_unique<worker_pool::WorkerPool>();
    sink_ = [pool = pool_.get()](Job job) { pool->execute(std::move(job)); };
  }
}

// The pool goes first: decodes not yet started are dropped, running ones finish into results_,
// and what they staged goes with results_ after them.
TextureManager::~TextureManager() {
  // Cleared before the pool goes, so nothing holds the pool pointer captured by the default sink
  // once the pool is destroyed.
  sink_ = nullptr;
  pool_.reset();
}

// The state is Loaded at once, even though the pixels reach the GPU only when the renderer takes
// the queued upload.
TextureId TextureManager::create_texture(ImageData image, SamplerOptions sampler, bool mipmaps) {
  const MipMode mode = choose_mip_mode(image, mipmaps);
  auto table = table_.borrow_mut();
  const TextureId id = table->next_id++;
  TextureEntry entry;
  entry.state = TextureState{LoadState::Loaded, image.format, image.width, image.height,
                             texture_level_count(image, mode)};
  table->entries.insert_or_assign(id, entry);
  table->pending_uploads.push_back(PendingUpload{id, FullUpdate{std::move(image), sampler, mode}});
  return id;
}

// Allocates at least one byte, so a zero size still yields a non-null pointer and a null result
// can only mean the allocation failed.
ZeroedPixels::ZeroedPixels(std::size_t size)
    : data_(static_cast<std::uint8_t*>(std::calloc(std::max<std::size_t>(size, 1), 1))),
      size_(size) {
  if (!data_) fatal(fmt::format("out of memory for {} bytes of pixels", size));
}

void ZeroedPixels::Free::operator()(std::uint8_t* p) const { std::free(p); }

// Used both for images applied from outside and for finished loads. It sets the state, then
// replaces every queued upload for this id, full or partial, with this one.
void TextureManager::apply_full(TextureId id, FullUpdate update) {
  auto table = table_.borrow_mut();
  const auto it = table->entries.find(id);
  if (it == table->entries.end()) {
    log::debug(log::target::textures, "Discarding load result for freed texture {}", id);
    return;
  }
  const ImageData& image = update.image;
  it->second.state = TextureState{LoadState::Loaded, image.format, image.width, image.height,
                                  texture_level_count(image, update.mip_mode)};
  // The new image replaces the whole texture, so nothing queued before it for this id matters.
  std::erase_if(table->pending_uploads, [id](const PendingUpload& p) { return p.id == id; });
  table->pending_uploads.push_back(PendingUpload{id, std::move(update)});
}

// A full update raises generation and sets applied_generation to the same value. For example, if a
// load at generation 3 is still running, both become 4, and its result later fails 3 < 4 in
// poll_loads.
void TextureManager::update_texture(TextureId id, TextureUpdate update) {
  if (auto* full = std::get_if<FullUpdate>(&update)) {
    {
      auto table = table_.borrow_mut();
      const auto it = table->entries.find(id);
      // An image applied from outside overtakes every load still running for this texture.
      if (it != table->entries.end()) it->second.applied_generation = ++it->second.generation;
    }
    apply_full(id, std::move(*full));
    return;
  }
  // Partial updates keep the existing texture, so format, load state and a single level must
  // already match. Any mismatch is fatal rather than being dropped.
  auto& partial = std::get<PartialUpdate>(update);
  auto table = table_.borrow_mut();
  const auto it = table->entries.find(id);
  if (it == table->entries.end()) {
    log::debug(log::target::textures, "Discarding load result for freed texture {}", id);
    return;
  }
  const TextureState& state = it->second.state;
  if (state.state != LoadState::Loaded)
    fatal(fmt::format("partial update for texture {}, which has not finished loading", id));
  if (state.format != partial.image.format)
    fatal(fmt::format("format of partial update must match format of existing texture {}", id));
  if (state.level_count != 1)
    fatal(fmt::format("partial updates are not supported for textures with mipmaps (texture {})",
                      id));
  table->pending_uploads.push_back(PendingUpload{id, std::move(partial)});
}

// The entry starts with generation 1 and an alive token. The job holds only a weak_ptr to that
// token, so releasing the entry before the job starts lets it skip the decode.
TextureId TextureManager::begin_load(std::string path, SamplerOptions sampler, bool mipmaps) {
  TextureId id;
  std::uint64_t generation;
  std::weak_ptr<const bool> alive;
  {
    auto table = table_.borrow_mut();
    id = table->next_id++;
    TextureEntry entry;
    entry.generation = 1;
    entry.alive = std::make_shared<const bool>(true);
    generation = entry.generation;
    alive = entry.alive;
    table->entries.insert_or_assign(id, std::move(entry));
  }
  submit_load(id, generation, std::move(alive), std::move(path), sampler, mipmaps);
  return id;
}

void TextureManager::reload_async(TextureId id, std::string path, SamplerOptions sampler,
                                  bool mipmaps) {
  // For an unknown id, the generation stays 0 and alive stays empty. An empty weak_ptr reports
  // itself expired, so the job skips the load and counts it as without_image.
  std::uint64_t generation = 0;
  std::weak_ptr<const bool> alive;
  {
    auto table = table_.borrow_mut();
    const auto it = table->entries.find(id);
    if (it != table->entries.end()) {
      generation = ++it->second.generation;
      // Entries made by create_texture have no token until their first reload.
      if (!it->second.alive) it->second.alive = std::make_shared<const bool>(true);
      alive = it->second.alive;
    }
  }
  submit_load(id, generation, std::move(alive), std::move(path), sampler, mipmaps);
}

namespace {

struct DecodedImage {
  ImageData image;
  std::unique_ptr<StagedPixels> staged;
};

// The whole of a decode job's work, off the main thread: the file, its generated mip chain when
// one is asked for, and, given a staging source, the copy into staging memory, so that the main
// thread only records the upload. An exception (a decoder running out of memory, say) is a failed
// load like any other.
Result<DecodedImage> decode_for_upload(const TextureManager::ImageLoader& loader,
                                       const std::string& path, bool mipmaps,
                                       StagingSource* staging,
                                       const std::optional<TextureLimits>& limits) noexcept {
  // The steps run in a fixed order: decode, check the device limits, generate mips, then stage.
  // Limits are checked before mips are generated, so an oversized image costs no filtering work.
  try {
    Result<ImageData> image = loader(path);
    if (!image) return fail(image.error());
    if (auto fits = image_fits(*image, limits); !fits) return fail(fits.error());
    // embed_mip_chain raises mip_level_count, so choose_mip_mode on the main thread then picks
    // FromImage instead of generating again.
    if (mipmaps && choose_mip_mode(*image, true) == MipMode::Generate) embed_mip_chain(*image);
    DecodedImage out{std::move(*image), nullptr};
    // Images below kStagedUploadBytes keep their pixels in image.bytes and are copied at upload.
    if (staging && out.image.bytes.size() >= TextureManager::kStagedUploadBytes) {
      auto staged = staging->stage(out.image.bytes.size());
      if (!staged) return fail("no staging memory for its upload: " + staged.error().message());
      // The copy must not write past the staging buffer, so a buffer that is too small fails the
      // load.
      if ((*staged)->bytes().size() < out.image.bytes.size())
        return fail("its staging memory is smaller than the image");
      std::memcpy((*staged)->bytes().data(), out.image.bytes.data(), out.image.bytes.size());
      out.staged = std::move(*staged);
      // Freed here rather than on the main thread after the upload.
      PixelBytes().swap(out.image.bytes);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown error");
  }
}

}  // namespace

// outstanding_loads_ is raised before the job is handed over. Every path through the job ends by
// either pushing to ready or raising without_image, so poll_loads can count each job off exactly
// once. The loader, staging and limits are captured as they are at submission.
void TextureManager::submit_load(TextureId id, std::uint64_t generation,
                                 std::weak_ptr<const bool> alive, std::string path,
                                 SamplerOptions sampler, bool mipmaps) {
  ++outstanding_loads_;
  sink_([results = results_, loader = loader_, staging = staging_, limits = limits_, id, generation,
         alive = std::move(alive), path = std::move(path), sampler, mipmaps] {
    if (alive.expired()) {
      log::debug(log::target::textures, "Skipping the load of {} for freed texture {}", path, id);
      std::lock_guard lock(results->mutex);
      ++results->without_image;
      return;
    }
    Result<DecodedImage> decoded = decode_for_upload(loader, path, mipmaps, staging.get(), limits);
    if (!decoded) {
      log::warn(log::target::textures, "Unable to load image from {}: {}", path,
                decoded.error().message());
      std::lock_guard lock(results->mutex);
      ++results->without_image;
      return;
    }
    std::lock_guard lock(results->mutex);
    results->ready.push_back(ImageLoadResult{std::move(decoded->image), std::move(decoded->staged),
                                             id, generation, sampler, mipmaps});
  });
}

// The results are swapped out under the lock and applied after it is released, so jobs are never
// blocked on the table.
void TextureManager::poll_loads() {
  std::vector<ImageLoadResult> ready;
  std::size_t without_image = 0;
  {
    std::lock_guard lock(results_->mutex);
    ready.swap(results_->ready);
    without_image = std::exchange(results_->without_image, 0);
  }
  // Clamped so that the count cannot wrap below zero.
  outstanding_loads_ -= std::min(outstanding_loads_, ready.size() + without_image);
  for (ImageLoadResult& r : ready) {
    {
      auto table = table_.borrow_mut();
      const auto it = table->entries.find(r.id);
      if (it != table->entries.end()) {
        // Results may finish out of order. If a reload submits generations 2 and 3 and 3 is
        // applied first, the later result for 2 fails 2 < 3 and is dropped.
        if (r.generation < it->second.applied_generation) {
          log::debug(log::target::textures, "Discarding stale load result for texture {}", r.id);
          continue;
        }
        it->second.applied_generation = r.generation;
      }
    }
    // Each staged result restarts the countdown, so the trim runs kPollsBeforeHeapTrim polls after
    // the last large load or release.
    if (r.staged) polls_to_trim_ = kPollsBeforeHeapTrim;
    const MipMode mode = choose_mip_mode(r.image, r.mipmaps);
    apply_full(r.id, FullUpdate{std::move(r.image), r.sampler, mode, std::move(r.staged)});
  }
  // Only with the manager's own pool: a test's sink keeps its jobs to itself.
  if (std::exchange(table_.borrow_mut()->large_released, false))
    polls_to_trim_ = kPollsBeforeHeapTrim;
  if (pool_ && polls_to_trim_ > 0 && --polls_to_trim_ == 0) pool_->execute(trim_heap);
}

// Sent through the sink, so with a test's sink the trim runs wherever that sink runs its jobs.
void TextureManager::trim_heap_soon() const {
  if (sink_) sink_(trim_heap);
}

// The state falls back to the state the renderer reports as shown, or to a default TextureState
// when there is none.
void TextureManager::uploads_failed(std::span<const FailedUpload> failed) {
  auto table = table_.borrow_mut();
  for (const FailedUpload& f : failed) {
    const auto it = table->entries.find(f.id);
    if (it != table->entries.end()) it->second.state = f.shown.value_or(TextureState{});
  }
}

std::vector<PendingUpload> TextureManager::take_uploads() {
  return std::exchange(table_.borrow_mut()->pending_uploads, {});
}

std::vector<TextureId> TextureManager::take_released() {
  return std::exchange(table_.borrow_mut()->released, {});
}

// Returns nullopt for an id that was never created or has been freed.
std::optional<TextureState> TextureManager::texture_state(TextureId id) const {
  auto table = table_.borrow();
  const auto it = table->entries.find(id);
  if (it == table->entries.end()) return std::nullopt;
  return it->second.state;
}

}  // namespace ostrafel::textures
