// Room src/textures: the texture manager, image data, one decoder per format and the mip chain.
// Stands on worker_pool and util; never on the GPU.
//
// Textures as the CPU side knows them: numbers, decoded images and the queues of work for the GPU.
// The texture manager hands out texture ids, keeps one entry per live texture, decodes image files
// (at once, or on the worker pool) and queues full uploads, partial uploads and releases; the
// renderer drains those queues once per frame. Nothing here touches the GPU.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "util/pixel_bytes.hpp"
#include "util/shared.hpp"

namespace ostrafel::worker_pool {
class WorkerPool;
}  // namespace ostrafel::worker_pool

namespace ostrafel::textures {

// Issued from a counter that only grows; never reused. 0 is the glyph atlas, whose texel (0, 0)
// of layer 0 is opaque white and serves untextured quads.
using TextureId = std::uint64_t;

enum class TextureFormat : std::uint8_t {
  Rgba8Unorm,
  Bc1RgbaUnorm,
  Bc2RgbaUnorm,
  Bc3RgbaUnorm,
  Bc7RgbaUnorm,
};

bool is_block_compressed(TextureFormat format);
// Bytes of one pixel (RGBA8) or of one 4x4 block (BC formats).
std::uint32_t bytes_per_block(TextureFormat format);
// Side of the unit bytes_per_block measures: 1 for RGBA8, 4 for BC formats.
std::uint32_t block_size(TextureFormat format);
// Bytes of one mip level of the given level-0 size, rounded up to whole blocks.
std::uint64_t level_byte_size(TextureFormat format, std::uint32_t width, std::uint32_t height,
                              std::uint32_t level);

// One decoded image. bytes hold layer after layer; within a layer every mip level from the
// largest down; within a level rows from the top, tightly packed.
struct ImageData {
  PixelBytes bytes;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  std::uint32_t mip_level_count = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t layers = 1;
};

// 0 nearest / 1 linear for the filters; address_mode 0 clamp to edge, 1 repeat (u and v).
struct SamplerOptions {
  std::uint32_t mag_filter = 1;
  std::uint32_t min_filter = 1;
  std::uint32_t mipmap_filter = 1;
  std::uint32_t address_mode = 1;

  friend bool operator==(const SamplerOptions&, const SamplerOptions&) = default;
};
inline constexpr SamplerOptions kImageSampler{1, 1, 1, 1};
inline constexpr SamplerOptions kAtlasSampler{1, 1, 1, 0};

enum class MipMode : std::uint8_t {
  Single = 0,     // one level only
  Generate = 1,   // full chain computed on the CPU from level 0 (textures/mipmap.hpp)
  FromImage = 2,  // the image's own mip_level_count levels
};

// The same rule wherever an image is loaded: asking for mipmaps never discards a file's own
// levels, and block-compressed images never get generated ones.
MipMode choose_mip_mode(const ImageData& image, bool mipmaps);
// Levels the GPU texture gets: 1, the significant bits of max(width, height), or the image's own.
std::uint32_t texture_level_count(const ImageData& image, MipMode mode);

// Memory the GPU copies an image from, filled by the decode job on its worker so that the main
// thread's upload copies nothing. Holds the image's bytes in ImageData's layout.
class StagedPixels {
 public:
  virtual ~StagedPixels() = default;
  virtual std::span<std::uint8_t> bytes() = 0;
};

// Zero-filled pixel memory on the host. calloc takes a block this large straight from the system,
// already zero, so the pages nobody writes are never touched: a glyph atlas layer is 4 MiB, of
// which a first frame writes a few rows.
class ZeroedPixels final : public StagedPixels {
 public:
  explicit ZeroedPixels(std::size_t size);
  std::span<std::uint8_t> bytes() override { return {data_.get(), size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], Free> data_;
  std::size_t size_;
};

// Where decode jobs get staging memory: the renderer's, given to the texture manager. Called on
// worker threads, so it must be thread-safe.
class StagingSource {
 public:
  virtual ~StagingSource() = default;
  virtual Result<std::unique_ptr<StagedPixels>> stage(std::uint64_t size) = 0;
};

// Creates the GPU texture anew at the image's size, format and level count, and writes it.
struct FullUpdate {
  ImageData image;
  SamplerOptions sampler;
  MipMode mip_mode = MipMode::Single;
  // When set, the image's bytes are here and image.bytes is empty. Copies of an update share the
  // memory, which goes back when the last of them does.
  std::shared_ptr<StagedPixels> staged;
  // Rows of each layer from this one down are sampled by nothing until a later partial update
  // writes them, so the GPU texture is written only above it and left unwritten below (the glyph
  // atlas, whose layers fill from the top: on a software device, clearing a fresh 4 MiB layer
  // cost more than the first frame's text). Only for one level of RGBA8 and at least one row;
  // the default writes every row.
  std::uint32_t unsampled_from_row = std::numeric_limits<std::uint32_t>::max();
};
// Overwrites the rectangle at (x, y) of level 0 of one array layer; one level, one layer, RGBA8.
struct PartialUpdate {
  ImageData image;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t layer = 0;
};
using TextureUpdate = std::variant<FullUpdate, PartialUpdate>;

struct PendingUpload {
  TextureId id = 0;
  TextureUpdate update;
};

enum class LoadState : std::uint8_t { Loading, Loaded };

// What an entry knows; format and sizes are meaningful once Loaded.
struct TextureState {
  LoadState state = LoadState::Loading;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t level_count = 0;
};

// The largest textures the GPU takes: sides in pixels, array layers, and bytes of one texture's
// memory (0: not known). image_fits holds images to the first two; a texture past max_bytes fails
// at upload.
struct TextureLimits {
  std::uint32_t max_dimension = 0;
  std::uint32_t max_layers = 0;
  std::uint64_t max_bytes = 0;
};

// A full upload the renderer could not turn into a texture, and what the id still shows there:
// its previous image, or nothing.
struct FailedUpload {
  TextureId id = 0;
  std::optional<TextureState> shown;
};

struct TextureEntry {
  std::uint64_t refcount = 1;
  TextureState state;
  // Bumped by every load request and every full update from outside. A result is stale when an
  // image of a later request is already in place; results that merely finish out of order, or
  // whose later request fails, still count.
  std::uint64_t generation = 0;
  std::uint64_t applied_generation = 0;
  // Lives as long as the entry once a load is asked for it. Decode jobs watch it from the
  // workers: a job whose texture is gone before a worker reaches it decodes nothing, since its
  // image would only be discarded, and the loads queued behind it wait that much less.
  std::shared_ptr<const bool> alive;
};

// Shared between the manager and its handles; main thread only.
struct TextureTable {
  std::vector<PendingUpload> pending_uploads;
  std::vector<TextureId> released;
  std::unordered_map<TextureId, TextureEntry> entries;
  TextureId next_id = 0;
  // A texture of at least TextureManager::kStagedUploadBytes released since the last poll.
  bool large_released = false;
};

// Holds one reference on a texture entry; the entry is released when the last one goes.
class TextureHandle {
 public:
  TextureHandle() = default;
  TextureHandle(Shared<TextureTable> table, TextureId id) : table_(std::move(table)), id_(id) {}
  TextureHandle(TextureHandle&& other) noexcept;
  TextureHandle& operator=(TextureHandle&& other) noexcept;
  TextureHandle(const TextureHandle&) = delete;
  TextureHandle& operator=(const TextureHandle&) = delete;
  ~TextureHandle() { reset(); }

  explicit operator bool() const { return static_cast<bool>(table_); }
  TextureId id() const { return id_; }
  // Drops the reference now; the handle is empty afterwards. Harmless on an empty handle.
  void reset();

 private:
  Shared<TextureTable> table_;
  TextureId id_ = 0;
};

// Fails, naming the limits, for an image with a side or a layer count beyond them; without limits
// every image fits.
Result<void> image_fits(const ImageData& image, const std::optional<TextureLimits>& limits);

// Reads PNG, JPEG and WebP (decoded to RGBA8, one level, one layer) and ".dds.zst" (zstd-packed
// DDS: RGBA8 or BC1/2/3/7, with its own levels and layers). When the path does not exist, the final
// component is tried once more in ASCII lower case. Touches no shared state; logs nothing.
Result<ImageData> load_image_file(std::string_view path);

class TextureManager {
 public:
  using Job = std::move_only_function<void()>;
  // Where asynchronous decode jobs go. The default runs them on a pool of four workers; tests may
  // pass a sink that keeps the jobs and runs them in any order they like.
  using JobSink = std::function<void(Job)>;
  // What a decode job calls to read a file; load_image_file unless a test stands in for it.
  using ImageLoader = std::function<Result<ImageData>(std::string_view path)>;

  TextureManager();
  explicit TextureManager(JobSink sink, ImageLoader loader = load_image_file);
  ~TextureManager();
  TextureManager(const TextureManager&) = delete;
  TextureManager& operator=(const TextureManager&) = delete;

  // A new Loaded entry with one reference, and a queued Full upload.
  TextureId create_texture(ImageData image, SamplerOptions sampler, bool mipmaps);
  // Partial updates must match a Loaded single-level texture of the same format (else fatal).
  void update_texture(TextureId id, TextureUpdate update);
  // A new Loading entry with one reference; the image is decoded on the worker pool.
  TextureId begin_load(std::string path, SamplerOptions sampler, bool mipmaps);
  // Decodes a new image for an existing entry, which keeps its state until the result arrives.
  void reload_async(TextureId id, std::string path, SamplerOptions sampler, bool mipmaps);
  // Applies finished asynchronous loads; never blocks. kPollsBeforeHeapTrim polls after a large
  // texture was released or arrived staged, has the manager's own pool trim the heap.
  void poll_loads();
  // Has the heap trimmed now, off the main thread (by the manager's jobs): for memory that others
  // left free in it, with no frame to wait for.
  void trim_heap_soon() const;
  std::vector<PendingUpload> take_uploads();
  std::vector<TextureId> take_released();
  std::optional<TextureState> texture_state(TextureId id) const;
  // Asynchronous loads begun and not yet finished: a load counts until poll_loads has applied
  // its image or taken its failure (or its stale or orphaned result, or the end of a decode
  // skipped because its texture was gone).
  std::size_t outstanding_loads() const { return outstanding_loads_; }

  // Decode jobs begun from now on put images of at least kStagedUploadBytes into staging memory
  // from `source` (none: every image stays in its own bytes). A job that cannot get the memory
  // fails its load. Smaller images go the plain way: copying them at upload costs the main
  // thread little, and they would each hold a staging allocation of their own.
  void set_staging(std::shared_ptr<StagingSource> source) { staging_ = std::move(source); }
  static constexpr std::uint64_t kStagedUploadBytes = std::uint64_t{1} << 20;
  static constexpr std::uint32_t kPollsBeforeHeapTrim = 3;

  // The renderer's limits: loads begun from now on fail for images beyond them (image_fits), an
  // asynchronous one in its decode job, instead of reaching the renderer. None: no limits known.
  void set_limits(std::optional<TextureLimits> limits) { limits_ = limits; }
  const std::optional<TextureLimits>& limits() const { return limits_; }
  // Full uploads the renderer could not make: each entry takes back what its id still shows
  // there (its previous image, or Loading when it shows nothing), as after a failed load.
  void uploads_failed(std::span<const FailedUpload> failed);

  // A handle that takes over the reference create_texture or begin_load gave the caller.
  TextureHandle adopt(TextureId id) const { return TextureHandle(table_, id); }
  const Shared<TextureTable>& table() const { return table_; }

  struct Results;  // the channel asynchronous loads answer on

 private:
  void submit_load(TextureId id, std::uint64_t generation, std::weak_ptr<const bool> alive,
                   std::string path, SamplerOptions sampler, bool mipmaps);
  void apply_full(TextureId id, FullUpdate update);

  Shared<TextureTable> table_;
  std::shared_ptr<Results> results_;
  std::unique_ptr<worker_pool::WorkerPool> pool_;
  JobSink sink_;
  ImageLoader loader_;
  std::shared_ptr<StagingSource> staging_;
  std::optional<TextureLimits> limits_;
  std::size_t outstanding_loads_ = 0;
  // Polls left before the worker pool trims the heap, after a large texture went or arrived: its
  // device memory and staging (malloc'd by a CPU device) are freed once the frames in flight end.
  std::uint32_t polls_to_trim_ = 0;
};

}  // namespace ostrafel::textures

template <>
struct std::hash<ostrafel::textures::SamplerOptions> {
  std::size_t operator()(const ostrafel::textures::SamplerOptions& s) const noexcept {
    return std::size_t(s.mag_filter) | std::size_t(s.min_filter) << 16 |
           std::size_t(s.mipmap_filter) << 32 | std::size_t(s.address_mode) << 48;
  }
};
