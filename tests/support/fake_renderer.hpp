// A renderer that records what it is asked: "resize WxH", "render none",
// "render N items U uploads R released". It offers `staging` to the texture manager.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "renderer/renderer.hpp"

namespace ostrafel::app::testing {

class FakeRenderer : public Renderer {
 public:
  void resize(std::uint32_t w, std::uint32_t h) override {
    calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
  }
  Result<FrameStatus> render(std::optional<FrameDrawData> data) override {
    if (!data) {
      calls.push_back("render none");
    } else {
      calls.push_back("render " + std::to_string(data->indices.size() / 6) + " items " +
                      std::to_string(data->uploads.size()) + " uploads " +
                      std::to_string(data->released.size()) + " released");
      last = std::move(data);
    }
    return FrameStatus::done;
  }
  std::shared_ptr<StagingSource> staging_source() override { return staging; }
  std::vector<std::string> calls;
  std::optional<FrameDrawData> last;
  std::shared_ptr<StagingSource> staging;
};

}  // namespace ostrafel::app::testing
