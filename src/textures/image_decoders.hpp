// One decoder per file format, all returning the same ImageData. Inputs are outside data: every
// decoder checks dimensions and byte counts against the limits below before allocating.
#pragma once
#include <cstdint>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "textures/textures.hpp"

namespace ostrafel::textures::image {

inline constexpr std::uint32_t kMaxDimension = 16384;
inline constexpr std::uint32_t kMaxLayers = 1024;
inline constexpr std::uint64_t kMaxImageBytes = 1ull << 30;
// Encoded files are read whole into memory for the PNG, JPEG and WebP decoders.
inline constexpr std::uint64_t kMaxFileBytes = 256ull << 20;

// RGBA8, one level, one layer.
Result<ImageData> decode_png(std::span<const std::uint8_t> file);
Result<ImageData> decode_jpeg(std::span<const std::uint8_t> file);
Result<ImageData> decode_webp(std::span<const std::uint8_t> file);

// Pulls bytes on demand; DDS reads only as much as its header says it needs.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills out completely, or returns how many bytes it got before the data ended.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// A DDS container (magic, header, optional DX10 header, pixel data) from source.
Result<ImageData> read_dds(ByteSource& source);
// The same, from zstd-compressed bytes held in memory (the fuzz and test entry).
Result<ImageData> decode_dds_zst(std::span<const std::uint8_t> file);
// The same, from a zstd-compressed file, decompressed as it is read.
Result<ImageData> read_dds_zst_file(std::FILE* file);
// Uncompressed DDS bytes.
Result<ImageData> decode_dds(std::span<const std::uint8_t> bytes);

}  // namespace ostrafel::textures::image
