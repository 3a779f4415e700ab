// A renderer that records what it is asked: "resize WxH", "render none",
// "render N items U uploads R released", "exposed"; with a `journal`, "frame begins" goes there,
// beside what a fake screen notes. It offers `staging` and `limits` to the texture
// manager, and fails the full uploads of the ids in `refused` as a device without the memory would.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "renderer/renderer.hpp"

namespace ostrafel::app::testing {

class FakeRenderer : public renderer::Renderer {
 public:
  void resize(std::uint32_t w, std::uint32_t h) override {
    calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
  }
  Result<renderer::FrameStatus> render(std::optional<batcher::FrameDrawData> data) override {
    if (!data) {
      calls.push_back("render none");
    } else {
      calls.push_back("render " + std::to_string(data->indices.size() / 6) + " items " +
                      std::to_string(data->uploads.size()) + " uploads " +
                      std::to_string(data->released.size()) + " released");
      for (const textures::PendingUpload& upload : data->uploads) {
        const auto* full = std::get_if<textures::FullUpdate>(&upload.update);
        if (!full) continue;
        if (refused.contains(upload.id)) {
          auto it = shown.find(upload.id);
          failed.push_back(textures::FailedUpload{
              upload.id, it == shown.end() ? std::nullopt
                                           : std::optional<textures::TextureState>(it->second)});
          continue;
        }
        shown[upload.id] = textures::TextureState{
            textures::LoadState::Loaded, full->image.format, full->image.width, full->image.height,
            textures::texture_level_count(full->image, full->mip_mode)};
      }
      last = std::move(data);
    }
    return status;
  }
  void window_exposed() override { calls.push_back("exposed"); }
  void frame_begins() override {
    if (journal) journal->push_back("frame begins");
  }
  std::shared_ptr<textures::StagingSource> staging_source() override { return staging; }
  std::vector<textures::FailedUpload> take_failed_uploads() override {
    return std::exchange(failed, {});
  }
  std::optional<textures::TextureLimits> texture_limits() const override { return limits; }
  std::vector<std::string> calls;
  std::vector<std::string>* journal = nullptr;
  renderer::FrameStatus status = renderer::FrameStatus::done;  // what every render answers
  std::optional<batcher::FrameDrawData> last;
  std::shared_ptr<textures::StagingSource> staging;
  std::optional<textures::TextureLimits> limits;
  std::set<textures::TextureId> refused;
  std::unordered_map<textures::TextureId, textures::TextureState>
      shown;  // what each accepted full upload holds
  std::vector<textures::FailedUpload> failed;
};

}  // namespace ostrafel::app::testing
