// Separable triangle-filter downscaling in linear light with alpha-weighted colour. Each output
// row is the weighted sum of a few horizontally filtered source rows, kept in a small ring, so a
// level costs one pass over its source and little memory.
#include "textures/mipmap.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "util/error.hpp"

namespace ostrafel::textures {
namespace {

using v4 = float __attribute__((vector_size(16)));

// Added to every alpha before weighting, so a wholly transparent area keeps its own colour
// instead of turning black (which a linear sampler would then smear into its opaque neighbours).
constexpr float kAlphaEpsilon = 1.0f / (1u << 20) / (1u << 20);

struct Tables {
  std::array<float, 256> to_linear;
  std::array<std::uint8_t, 65536> to_srgb;  // indexed by 16-bit linear
};

// Built on the first call and then reused; a function-local static is initialised only once, even
// under concurrent first calls. The tables hold the standard sRGB decoding curve and its inverse,
// so that filtering needs no pow per pixel.
const Tables& tables() {
  static const Tables t = [] {
    Tables t{};
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      t.to_linear[i] =
          static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    for (int i = 0; i < 65536; ++i) {
      const double l = i / 65535.0;
      const double s = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
      // Rounded and clamped, so every 16-bit linear index maps to a valid 8-bit sRGB value.
      t.to_srgb[i] = static_cast<std::uint8_t>(std::clamp(std::lround(s * 255.0), 0L, 255L));
    }
    return t;
  }();
  return t;
}

// Source taps of one output position: a contiguous, edge-clamped range with normalised weights.
struct Taps {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint32_t offset = 0;  // into Kernel::weights
};

// taps holds one entry per output position. The weights of all positions are stored back to back,
// and each Taps' offset marks the start of its slice. max_count sizes the vertical row ring in
// downscale.
struct Kernel {
  std::vector<Taps> taps;
  std::vector<float> weights;
  std::uint32_t max_count = 0;
};

// Triangle filter of radius 1 output pixel, i.e. widened by the reduction factor.
Kernel make_kernel(std::uint32_t src, std::uint32_t dst) {
  Kernel k;
  k.taps.resize(dst);
  // Example, 256 to 128: scale and radius are 2. For output 0, the centre is 1, and taps -2..3
  // give weights 0, 0.25, 0.75, 0.75, 0.25, 0. Tap -1 folds onto pixel 0, making 1.0, 0.75, 0.25.
  // After the trim and dividing by a sum of 2, that is 0.5, 0.375, 0.125. At scale 1, as for a
  // side already at 1, one tap of weight 1 copies the pixel.
  const double scale = static_cast<double>(src) / dst;
  const double radius = std::max(scale, 1.0);
  std::vector<double> w;
  for (std::uint32_t x = 0; x < dst; ++x) {
    const double center = (x + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::floor(center - radius - 0.5));
    const auto hi = static_cast<std::int64_t>(std::ceil(center + radius - 0.5));
    // Clamped taps fold onto the edge pixel.
    const std::int64_t first = std::clamp<std::int64_t>(lo, 0, src - 1);
    const std::int64_t last = std::clamp<std::int64_t>(hi, 0, src - 1);
    w.assign(static_cast<std::size_t>(last - first + 1), 0.0);
    double sum = 0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double t = (j + 0.5 - center) / radius;
      const double weight = std::max(0.0, 1.0 - std::abs(t));
      if (weight <= 0) continue;
      w[static_cast<std::size_t>(std::clamp<std::int64_t>(j, 0, src - 1) - first)] += weight;
      sum += weight;
    }
    // Trim zero weights at both ends so the inner loops stay short.
    std::size_t a = 0, b = w.size();
    while (a + 1 < b && w[a] == 0) ++a;
    while (b > a + 1 && w[b - 1] == 0) --b;
    Taps& t = k.taps[x];
    t.first = static_cast<std::uint32_t>(first + static_cast<std::int64_t>(a));
    t.count = static_cast<std::uint32_t>(b - a);
    t.offset = static_cast<std::uint32_t>(k.weights.size());
    for (std::size_t i = a; i < b; ++i)
      k.weights.push_back(static_cast<float>(sum > 0 ? w[i] / sum : (i == a ? 1.0 : 0.0)));
    k.max_count = std::max(k.max_count, t.count);
  }
  return k;
}

// Quantises linear light to the 16-bit table index with rounding; 1.0 maps to 65535, the last
// entry.
inline std::uint8_t encode_unit(float v, const Tables& t) {
  // NaN and out-of-range values land on the ends before the conversion to an integer.
  v = v > 0 ? (v < 1 ? v : 1) : 0;
  return t.to_srgb[static_cast<std::uint32_t>(v * 65535.0f + 0.5f)];
}

// Alpha stays linear, so it is only clamped and rounded to 0..255.
inline std::uint8_t encode_alpha(float a) {
  a = a > 0 ? (a < 1 ? a : 1) : 0;
  return static_cast<std::uint8_t>(a * 255.0f + 0.5f);
}

MipLevel downscale(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                   std::uint32_t dh, const Tables& tab) {
  const Kernel kx = make_kernel(sw, dw);
  const Kernel ky = make_kernel(sh, dh);
  MipLevel out;
  out.width = dw;
  out.height = dh;
  out.rgba.resize(std::size_t(dw) * dh * 4);

  // One output row reads at most max_count consecutive source rows, which fall into distinct slots
  // under row % ring_size, so none evicts another before it is used. ring_row records which row
  // each slot holds, and -1 matches no row, so a row is refiltered only after it has been
  // overwritten.
  const std::uint32_t ring_size = ky.max_count;
  std::vector<v4> ring(std::size_t(ring_size) * dw);
  std::vector<std::int64_t> ring_row(ring_size, -1);
  std::vector<v4> line(sw);

  // Premultiplies linear colour by alpha plus the epsilon, then applies the horizontal kernel.
  // line is reused for every row.
  auto filter_row = [&](std::uint32_t y, v4* dst) {
    const std::uint8_t* p = src + std::size_t(y) * sw * 4;
    for (std::uint32_t x = 0; x < sw; ++x, p += 4) {
      const float a = p[3] * (1.0f / 255.0f) + kAlphaEpsilon;
      line[x] = v4{tab.to_linear[p[0]] * a, tab.to_linear[p[1]] * a, tab.to_linear[p[2]] * a, a};
    }
    for (std::uint32_t x = 0; x < dw; ++x) {
      const Taps& t = kx.taps[x];
      const float* w = kx.weights.data() + t.offset;
      const v4* s = line.data() + t.first;
      v4 sum{0, 0, 0, 0};
      for (std::uint32_t k = 0; k < t.count; ++k) sum += s[k] * w[k];
      dst[x] = sum;
    }
  };

  std::vector<const v4*> rows(ky.max_count);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const Taps& t = ky.taps[y];
    const float* w = ky.weights.data() + t.offset;
    for (std::uint32_t k = 0; k < t.count; ++k) {
      const std::uint32_t row = t.first + k;
      const std::uint32_t slot = row % ring_size;
      v4* r = ring.data() + std::size_t(slot) * dw;
      if (ring_row[slot] != row) {
        filter_row(row, r);
        ring_row[slot] = row;
      }
      rows[k] = r;
    }
    std::uint8_t* o = out.rgba.data() + std::size_t(y) * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x, o += 4) {
      v4 c = rows[0][x] * w[0];
      for (std::uint32_t k = 1; k < t.count; ++k) c += rows[k][x] * w[k];
      // Dividing by the filtered alpha undoes the premultiplication. Since every alpha carries the
      // epsilon, a fully transparent area keeps its averaged colour, and the epsilon is then taken
      // back off the alpha.
      const float inv = c[3] > 0 ? 1.0f / c[3] : 0.0f;
      o[0] = encode_unit(c[0] * inv, tab);
      o[1] = encode_unit(c[1] * inv, tab);
      o[2] = encode_unit(c[2] * inv, tab);
      o[3] = encode_alpha(c[3] - kAlphaEpsilon);
    }
  }
  return out;
}

}  // namespace

// For example, 1000 x 600 gives 10 levels, ending with 1000 >> 9 = 1. A 0 x 0 image gives 0.
std::uint32_t full_mip_level_count(std::uint32_t width, std::uint32_t height) {
  return static_cast<std::uint32_t>(std::bit_width(std::max(width, height)));
}

std::vector<MipLevel> generate_mip_chain(std::span<const std::uint8_t> level0, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t level_count) {
  std::vector<MipLevel> levels;
  if (level_count <= 1 || width == 0 || height == 0) return levels;
  if (level0.size() < std::size_t(width) * height * 4) fatal("mip source smaller than its level 0");
  level_count = std::min(level_count, full_mip_level_count(width, height));
  const Tables& tab = tables();
  // Reserved so that push_back never reallocates, which keeps src, a pointer into the last level's
  // bytes, valid.
  levels.reserve(level_count - 1);
  const std::uint8_t* src = level0.data();
  std::uint32_t sw = width, sh = height;
  for (std::uint32_t i = 1; i < level_count; ++i) {
    // Sizes come from level 0 by shifting rather than halving the previous level, so they match
    // level_byte_size. Width 5 gives 2, then 1.
    const std::uint32_t dw = std::max(width >> i, 1u), dh = std::max(height >> i, 1u);
    levels.push_back(downscale(src, sw, sh, dw, dh, tab));
    src = levels.back().rgba.data();
    sw = dw;
    sh = dh;
  }
  return levels;
}

std::vector<std::vector<MipLevel>> generate_mip_chains(std::span<const std::uint8_t> bytes,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t layers,
                                                       std::uint32_t level_count) {
  const std::size_t layer_size = std::size_t(width) * height * 4;
  // The division avoids multiplying layers by layer_size, which could overflow. A zero-sized layer
  // is divided as 1, and its chain comes back empty.
  if (bytes.size() / (layer_size == 0 ? 1 : layer_size) < layers)
    fatal("mip source smaller than its layers");
  std::vector<std::vector<MipLevel>> chains;
  chains.reserve(layers);
  for (std::uint32_t t = 0; t < layers; ++t)
    chains.push_back(
        generate_mip_chain(bytes.subspan(t * layer_size, layer_size), width, height, level_count));
  return chains;
}

// Each layer's level 0 is followed by its smaller levels. For example, one 4 x 4 layer becomes 64
// + 16 + 4 = 84 bytes. All layers share one size, so the first chain's size fits every layer.
void embed_mip_chain(ImageData& image) {
  if (image.format != TextureFormat::Rgba8Unorm || image.mip_level_count != 1) return;
  const std::uint32_t count = full_mip_level_count(image.width, image.height);
  if (count <= 1) return;
  const auto chains =
      generate_mip_chains(image.bytes, image.width, image.height, image.layers, count);
  const std::size_t layer_size = std::size_t(image.width) * image.height * 4;
  std::size_t chain_size = 0;
  for (const MipLevel& level : chains.front()) chain_size += level.rgba.size();
  PixelBytes bytes;
  bytes.reserve((layer_size + chain_size) * image.layers);
  for (std::uint32_t t = 0; t < image.layers; ++t) {
    const auto first = image.bytes.begin() + static_cast<std::ptrdiff_t>(t * layer_size);
    bytes.insert(bytes.end(), first, first + static_cast<std::ptrdiff_t>(layer_size));
    for (const MipLevel& level : chains[t])
      bytes.insert(bytes.end(), level.rgba.begin(), level.rgba.end());
  }
  image.bytes = std::move(bytes);
  image.mip_level_count = count;
}

}  // namespace ostrafel::textures
