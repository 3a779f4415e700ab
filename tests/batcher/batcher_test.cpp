/*
 * Tests build_batches, which turns a frame's DrawItem quads into one vertex array, absolute
 * indices and a list of batches. Each batch is a run of indices sharing one clip and one texture
 * table of at most 32 ids, with texture 0 always in slot 0. Fixed cases pin the two reasons to
 * split, a clip change and a full table, and check that uploads, releases and scale pass through
 * untouched. A random test checks every invariant on many frames. PendingBatch, the batch being
 * filled, is tested on its own for slot assignment.
 */
#include "batcher/batcher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

namespace ostrafel::batcher {
namespace {

using textures::TextureId;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const ClipRect kA{0, 0, 100, 100};
const ClipRect kB{0, 0, 50, 50};

// Builds a unit quad starting at x. Layer 2 and the colour are fixed so tests can check they reach
// every vertex, and x lets the random test place items side by side.
DrawItem item(TextureId texture, ClipRect clip = kA, float x = 0) {
  DrawItem d;
  d.positions = {Vec2{x, 0}, Vec2{x + 1, 0}, Vec2{x + 1, 1}, Vec2{x, 1}};
  d.uvs = {Vec2{0, 0}, Vec2{1, 0}, Vec2{1, 1}, Vec2{0, 1}};
  d.texture = texture;
  d.clip = clip;
  d.array_layer = 2;
  d.color = 0xAABBCCDD;
  return d;
}

// A batch reduced to what the tests compare: its texture table and its index range [first, end).
struct BatchShape {
  std::vector<TextureId> ids;
  std::uint32_t first, end;
};

std::vector<BatchShape> shapes(const FrameDrawData& f) {
  std::vector<BatchShape> out;
  for (const Batch& b : f.batches) out.push_back({b.texture_ids, b.first_index, b.end_index});
  return out;
}

void expect_shapes(const FrameDrawData& f, const std::vector<BatchShape>& want) {
  const auto got = shapes(f);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].ids, want[i].ids) << "batch " << i;
    EXPECT_EQ(got[i].first, want[i].first) << "batch " << i;
    EXPECT_EQ(got[i].end, want[i].end) << "batch " << i;
  }
}

TEST(Batcher, NoItemsPassesUploadsReleasesAndScaleThrough) {
  std::vector<textures::PendingUpload> uploads;
  uploads.push_back(textures::PendingUpload{5, textures::FullUpdate{}});
  // With no items the geometry lists stay empty, but uploads, released ids and the scale are
  // carried over as given.
  const FrameDrawData f = build_batches({}, std::move(uploads), {4, 9}, 1.25f);
  EXPECT_TRUE(f.vertices.empty());
  EXPECT_TRUE(f.indices.empty());
  EXPECT_TRUE(f.batches.empty());
  ASSERT_EQ(f.uploads.size(), 1u);
  EXPECT_EQ(f.uploads[0].id, 5u);
  EXPECT_EQ(f.released, (std::vector<TextureId>{4, 9}));
  EXPECT_EQ(f.scale, 1.25f);
}

TEST(Batcher, OneItemGivesOneBatchWithAbsoluteIndicesAndSlots) {
  for (TextureId texture : {TextureId{0}, TextureId{7}}) {
    const std::vector<DrawItem> items{item(texture)};
    const FrameDrawData f = build_batches(items, {}, {}, 1);
    // Texture 0 always holds slot 0. An item using texture 0 therefore needs a one-entry table,
    // while texture 7 takes slot 1 after it.
    const std::vector<TextureId> ids =
        texture == 0 ? std::vector<TextureId>{0} : std::vector<TextureId>{0, 7};
    expect_shapes(f, {{ids, 0, 6}});
    // Corners 0..3 become triangles (0,1,3) and (1,2,3), so each quad adds six indices.
    EXPECT_EQ(f.indices, (std::vector<std::uint32_t>{0, 1, 3, 1, 2, 3}));
    ASSERT_EQ(f.vertices.size(), 4u);
    for (int c = 0; c < 4; ++c) {
      const Vertex& v = f.vertices[c];
      EXPECT_EQ(v.texture_idx, texture == 0 ? 0u : 1u);
      EXPECT_EQ(v.layer_idx, 2u);
      EXPECT_EQ(v.color, 0xAABBCCDDu);
      EXPECT_EQ(v.pos[0], items[0].positions[c].x);
      EXPECT_EQ(v.pos[1], items[0].positions[c].y);
      EXPECT_EQ(v.tex_coord[0], items[0].uvs[c].x);
      EXPECT_EQ(v.tex_coord[1], items[0].uvs[c].y);
    }
    EXPECT_EQ(f.batches[0].clip.x1, 100);
  }
}

TEST(Batcher, TextureTableOverflowStartsANewBatch) {
  std::vector<DrawItem> items;
  std::vector<TextureId> full{0};
  // Textures 10..310 fill slots 1 to 31, so the table holds 32 ids, the limit.
  for (TextureId t = 1; t <= 31; ++t) {
    items.push_back(item(t * 10));
    full.push_back(t * 10);
  }
  // In a full table, texture 0 and textures already present still fit.
  items.push_back(item(0));
  items.push_back(item(150));
  // The split point is the index count before item(999): 31 + 2 items = 33 quads, times 6 = 198.
  const std::uint32_t split = static_cast<std::uint32_t>(items.size()) * 6;
  items.push_back(item(999));
  items.push_back(item(0));
  items.push_back(item(10));
  const FrameDrawData f = build_batches(items, {}, {}, 1);
  // The new table starts again with 0 and then takes 999 and 10 in order of first use. The three
  // quads 999, 0 and 10 give 18 indices.
  expect_shapes(f, {{full, 0, split}, {{0, 999, 10}, split, split + 18}});
  // Slots restart in the new batch: 999 is slot 1 there, 10 slot 2.
  EXPECT_EQ(f.vertices[33 * 4].texture_idx, 1u);
  EXPECT_EQ(f.vertices[35 * 4].texture_idx, 2u);
  // Item 5 uses texture 60, and slot t holds texture t × 10 in the first batch, so its slot is 6.
  EXPECT_EQ(f.vertices[5 * 4].texture_idx, 6u);
  // Indices stay absolute across the split.
  EXPECT_EQ(f.indices[split], 33u * 4);
}

TEST(Batcher, ClipChangesSplitBatchesAndNeverMergeBack) {
  // Equal clips merge and kB splits. Going back to kA opens a third batch rather than rejoining
  // the first: three batches of 12, 6 and 6 indices.
  const std::vector<DrawItem> items{item(0, kA), item(0, kA), item(0, kB), item(0, kA)};
  const FrameDrawData f = build_batches(items, {}, {}, 1);
  expect_shapes(f, {{{0}, 0, 12}, {{0}, 12, 18}, {{0}, 18, 24}});
  EXPECT_EQ(f.batches[1].clip.x1, 50);
  EXPECT_EQ(f.indices[6], 4u) << "the second item's indices start at 4";
}

TEST(Batcher, SignedZeroClipsAreEqualAndNaNClipsAreNot) {
  // Clips are compared with float ==, so -0.0 equals 0 and neg merges with kA. A NaN clip is never
  // equal even to itself, so each NaN item opens its own batch, and the NaN reaches the batch
  // clip.
  const ClipRect neg{-0.0f, 0, 100, 100};
  {
    const std::vector<DrawItem> items{item(0, kA), item(0, neg)};
    expect_shapes(build_batches(items, {}, {}, 1), {{{0}, 0, 12}});
  }
  {
    const ClipRect nan{0, kNaN, 100, 100};
    const std::vector<DrawItem> items{item(0, nan), item(0, nan), item(0, kA)};
    const FrameDrawData f = build_batches(items, {}, {}, 1);
    expect_shapes(f, {{{0}, 0, 6}, {{0}, 6, 12}, {{0}, 12, 18}});
    EXPECT_TRUE(std::isnan(f.batches[0].clip.y0));
  }
}

TEST(PendingBatch, SlotsAreAssignedInOrderUpToThirtyTwo) {
  PendingBatch b(kA, 12);
  EXPECT_EQ(b.texture_slot(0), 0u);
  // Texture 0 holds slot 0 without being added. Other ids get slots 1..31 in order of first use,
  // and a known id returns its slot again. A 33rd distinct id gets nullopt, and the table stays at
  // 32.
  for (std::uint32_t i = 1; i < 32; ++i) EXPECT_EQ(b.texture_slot(100 + i), i);
  EXPECT_EQ(b.texture_slot(105), 5u);
  EXPECT_EQ(b.texture_slot(500), std::nullopt);
  EXPECT_EQ(b.texture_ids().size(), 32u);
  EXPECT_EQ(b.first_index(), 12u);
}

// Both comparisons are needed. A NaN clip matches its batch only by bits, and a -0.0 clip matches
// a 0 batch only by ==.
bool same_bits(const ClipRect& a, const ClipRect& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool float_equal(const ClipRect& a, const ClipRect& b) {
  return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

// Random frames from a few clips (one with a NaN) and a pool of textures; checks every rule the
// renderer relies on, including that no batch is split without a reason.
TEST(Batcher, RandomFramesKeepTheBatchInvariants) {
  std::mt19937 rng(20240607);
  const ClipRect clips[] = {kA, kB, {-0.0f, 0, 100, 100}, {0, 0, kNaN, 1}};
  for (int round = 0; round < 200; ++round) {
    const int n = std::uniform_int_distribution<int>(0, 300)(rng);
    const int pool = std::uniform_int_distribution<int>(1, 80)(rng);
    std::vector<DrawItem> items;
    for (int i = 0; i < n; ++i) {
      const ClipRect clip =
          clips[std::uniform_int_distribution<int>(0, 9)(rng) < 8 ? 0 : rng() % 4];
      // Ids run from 0 to pool. A small pool keeps tables under 32, while a pool up to 80 forces
      // overflow splits.
      items.push_back(item(std::uniform_int_distribution<int>(0, pool)(rng), clip, float(i)));
    }
    const FrameDrawData f = build_batches(items, {}, {}, 1);
    ASSERT_EQ(f.vertices.size(), items.size() * 4);
    ASSERT_EQ(f.indices.size(), items.size() * 6);
    std::uint32_t expect_first = 0;
    for (std::size_t bi = 0; bi < f.batches.size(); ++bi) {
      const Batch& b = f.batches[bi];
      ASSERT_EQ(b.first_index, expect_first);
      ASSERT_GT(b.end_index, b.first_index);
      ASSERT_EQ(b.first_index % 6, 0u);
      ASSERT_LE(b.texture_ids.size(), 32u);
      ASSERT_EQ(b.texture_ids[0], 0u);
      ASSERT_EQ(std::set<TextureId>(b.texture_ids.begin(), b.texture_ids.end()).size(),
                b.texture_ids.size());
      // Quad k owns indices k × 6 to k × 6 + 5 and vertices k × 4 to k × 4 + 3, so dividing the
      // batch's range by 6 lists its items.
      for (std::uint32_t k = b.first_index / 6; k < b.end_index / 6; ++k) {
        ASSERT_TRUE(same_bits(items[k].clip, b.clip) || float_equal(items[k].clip, b.clip));
        for (int c = 0; c < 4; ++c) {
          const Vertex& v = f.vertices[k * 4 + c];
          ASSERT_LT(v.texture_idx, b.texture_ids.size());
          ASSERT_EQ(b.texture_ids[v.texture_idx], items[k].texture);
        }
        const std::uint32_t v = k * 4;
        const std::vector<std::uint32_t> want{v, v + 1, v + 3, v + 1, v + 2, v + 3};
        ASSERT_TRUE(std::equal(want.begin(), want.end(), f.indices.begin() + k * 6));
      }
      if (bi > 0) {
        const Batch& prev = f.batches[bi - 1];
        const DrawItem& next = items[b.first_index / 6];
        // A split is justified only when the next item's clip differs from the previous batch's by
        // == (a NaN always differs), or when the previous table is full and lacks the item's
        // texture.
        const bool clip_changed = !float_equal(prev.clip, next.clip);
        const bool table_full = prev.texture_ids.size() == 32 &&
                                std::find(prev.texture_ids.begin(), prev.texture_ids.end(),
                                          next.texture) == prev.texture_ids.end();
        ASSERT_TRUE(clip_changed || table_full) << "batch " << bi << " split without reason";
      }
      expect_first = b.end_index;
    }
    // The batches together must cover every index, with no gap and nothing left over.
    ASSERT_EQ(expect_first, f.indices.size());
  }
}

}  // namespace
}  // namespace ostrafel::batcher
