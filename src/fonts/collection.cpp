/*
 * Builds the collection's faces from embedded font bytes: each font gets a FreeType face and a
 * HarfBuzz font over the same bytes, a coverage bitmap of its first code points and a place in a
 * family whose name compares without regard to ASCII case. A face request goes from family name
 * through style filtering to CSS-style weight matching. Fallback chains join those matches for a
 * stack's named and generic families, then for every family, each face at most once. Chains are
 * cached by stack, weight bits and style.
 */
#include "fonts/collection.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "util/error.hpp"

namespace ostrafel::fonts {

namespace {

// Only A-Z fold to lower case; every other byte, UTF-8 bytes included, must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// CSS font matching by weight: from the exact weight towards the nearer side first.
std::uint32_t pick_by_weight(const std::vector<std::uint32_t>& candidates,
                             const std::vector<FontFace>& faces, float desired) {
  auto weight = [&](std::uint32_t id) { return faces[id].weight; };
  auto best_matching = [&](auto&& accept, auto&& better) -> int {
    int best = -1;
    for (std::uint32_t id : candidates) {
      if (!accept(weight(id))) continue;
      if (best < 0 || better(weight(id), weight(std::uint32_t(best)))) best = int(id);
    }
    return best;
  };
  auto lighter_first = [](float a, float b) { return a < b; };
  auto heavier_first = [](float a, float b) { return a > b; };
  int found = -1;
  // Example: desired 450 with faces at 300 and 600: nothing lies in 450..500, so the heaviest
  // below 450 wins, which is 300. Only when nothing lies below either is 600 taken.
  if (desired >= 400.0f && desired <= 500.0f) {
    found = best_matching([&](float w) { return w >= desired && w <= 500.0f; }, lighter_first);
    if (found < 0) found = best_matching([&](float w) { return w < desired; }, heavier_first);
    if (found < 0) found = best_matching([&](float w) { return w > 500.0f; }, lighter_first);
  } else if (desired < 400.0f) {
    // Example: desired 300 with faces at 200, 350 and 500: the heaviest at or below 300 is 200. A
    // family of only 350 and 500 gets 350, the lightest above.
    found = best_matching([&](float w) { return w <= desired; }, heavier_first);
    if (found < 0) found = best_matching([&](float w) { return w > desired; }, lighter_first);
  } else {
    // Example: desired 700 with faces at 600 and 900: the lightest at or above 700 is 900.
    found = best_matching([&](float w) { return w >= desired; }, lighter_first);
    if (found < 0) found = best_matching([&](float w) { return w < desired; }, heavier_first);
  }
  // Only a NaN weight accepts nothing above.
  return found >= 0 ? std::uint32_t(found) : candidates.front();
}

}  // namespace

std::uint32_t FontFace::glyph_for(std::uint32_t codepoint) const {
  return FT_Get_Char_Index(ft, codepoint);
}

FontCollection::FontCollection(const EmbeddedFonts& fonts, const GenericFamilies& generics) {
  if (FT_Init_FreeType(&library_) != 0) fatal("FreeType could not be initialised");
  // With room reserved, emplace_back never reallocates, so the face reference taken below stays
  // valid for the whole iteration.
  faces_.reserve(fonts.size());
  for (const EmbeddedFont& font : fonts) {
    FontFace& face = faces_.emplace_back();
    face.id = std::uint32_t(faces_.size() - 1);
    face.key = font.key;
    face.family = font.family;
    face.weight = font.weight;
    face.style = font.style;
    // Neither FreeType here nor the read-only HarfBuzz blob copies font.data, so the caller's
    // bytes must outlive the collection.
    if (FT_New_Memory_Face(library_, font.data.data(), FT_Long(font.data.size()), 0, &face.ft) != 0)
      fatal(fmt::format("font {} cannot be read", font.key));
    hb_blob_t* blob =
        hb_blob_create(reinterpret_cast<const char*>(font.data.data()), unsigned(font.data.size()),
                       HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* hb_face = hb_face_create(blob, 0);
    // The HarfBuzz face and font hold their own references, so releasing the local ones leaves the
    // blob and face owned by face.hb alone.
    hb_blob_destroy(blob);
    face.hb = hb_font_create(hb_face);
    hb_face_destroy(hb_face);
    for (std::uint32_t c = 0; c < FontFace::kCoverageCached; ++c)
      face.coverage.set(c, FT_Get_Char_Index(face.ft, c) != 0);

    // find_family is const, so the family it finds in families_ is cast back to append the face;
    // faces keep registration order within a family.
    const Family* existing = find_family(font.family);
    if (existing) {
      const_cast<Family*>(existing)->faces.push_back(face.id);
    } else {
      families_.push_back(Family{font.family, {face.id}});
    }
  }
  // Three generic slots; an assignment whose code is 3 or more is dropped, and a later assignment
  // of the same code replaces an earlier one.
  generics_.resize(3);
  for (const GenericFamilyAssignment& g : generics) {
    const auto code = std::size_t(g.generic);
    if (code < generics_.size()) generics_[code] = g.families;
  }
}

FontCollection::~FontCollection() {
  for (FontFace& face : faces_) {
    hb_font_destroy(face.hb);
    FT_Done_Face(face.ft);
  }
  FT_Done_FreeType(library_);
}

const FontCollection::Family* FontCollection::find_family(std::string_view name) const {
  for (const Family& f : families_)
    if (equal_ignoring_case(f.name, name)) return &f;
  return nullptr;
}

int FontCollection::match_family(std::string_view family, float weight, FontStyle style,
                                 std::int8_t* skew) const {
  const Family* f = find_family(family);
  if (!f) return -1;
  std::vector<std::uint32_t> same_style;
  for (std::uint32_t id : f->faces)
    if (faces_[id].style == style) same_style.push_back(id);
  std::int8_t synthetic = 0;
  // No face of the asked style: every face of the family becomes a candidate.
  if (same_style.empty()) {
    same_style = f->faces;
    // Only a missing italic is synthesised; a family of italics alone serves normal text as is.
    if (style == FontStyle::Italic) synthetic = kSyntheticItalicSkew;
  }
  if (skew) *skew = synthetic;
  return int(pick_by_weight(same_style, faces_, weight));
}

void FontCollection::append_family(std::vector<FaceChoice>& chain, std::vector<bool>& seen,
                                   const Family& family, float weight, FontStyle style) const {
  std::int8_t skew = 0;
  int id = match_family(family.name, weight, style, &skew);
  // A face already in the chain is skipped, so a family named twice, or reached through both its
  // name and a generic, adds its face once.
  if (id < 0 || seen[std::size_t(id)]) return;
  seen[std::size_t(id)] = true;
  chain.push_back(FaceChoice{std::uint32_t(id), skew});
}

const std::vector<FaceChoice>& FontCollection::fallback_chain(const FontStack& stack, float weight,
                                                              FontStyle style) {
  for (const ChainEntry& e : chains_) {
    // Bitwise on the weight so that a NaN weight still finds its entry.
    if (e.style == style && std::memcmp(&e.weight, &weight, sizeof weight) == 0 && e.stack == stack)
      return e.chain;
  }
  std::vector<FaceChoice> chain;
  // Indexed by face id; shared by every step below so that deduplication spans the whole chain.
  std::vector<bool> seen(faces_.size(), false);
  auto add_named = [&](std::string_view name) {
    if (const Family* f = find_family(name)) append_family(chain, seen, *f, weight, style);
  };
  for (const FontFamily& family : stack.families) {
    if (const auto* name = std::get_if<std::string>(&family)) {
      add_named(*name);
    } else {
      const auto code = std::size_t(std::get<GenericFamily>(family));
      if (code < generics_.size())
        for (const std::string& name : generics_[code]) add_named(name);
    }
  }
  // A stack that names nothing registered reads as sans-serif, as browsers do.
  if (chain.empty())
    for (const std::string& name : generics_[std::size_t(GenericFamily::SansSerif)])
      add_named(name);
  // Every registered family comes last, so any character some face covers finds a face, and the
  // chain is never empty while fonts exist.
  for (const Family& f : families_) append_family(chain, seen, f, weight, style);
  // Beyond 64 cached chains the oldest is dropped; erasing and pushing move entries, which is why
  // a returned reference lasts only until the next call.
  if (chains_.size() >= 64) chains_.erase(chains_.begin());
  chains_.push_back(ChainEntry{stack, weight, style, std::move(chain)});
  return chains_.back().chain;
}

}  // namespace ostrafel::fonts
