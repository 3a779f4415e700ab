/*
 * Wraps zlib for Deflate and Inflate. Deflation writes a zlib stream, or raw deflate data framed
 * by a fixed gzip header and a trailer built here. Inflation picks zlib or gzip by the first two
 * bytes, parses the gzip header itself and decodes through run_inflate under an output limit. It
 * then checks the gzip trailer against the output, and shape turns any error into Lua's
 * nil-and-message pair.
 */
#include "kvx/api/compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "util/bytes.hpp"

namespace ostrafel::kvx::api {

namespace {

// Serves as the output step of deflation, the smallest output step of inflation, and the piece
// size for crc32_of.
constexpr std::size_t kChunk = 32 * 1024;

// zlib's crc32 takes a 32-bit length: large inputs are fed in pieces.
std::uint32_t crc32_of(std::string_view bytes) {
  uLong crc = crc32(0, Z_NULL, 0);
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    std::size_t n = std::min(kChunk, bytes.size() - at);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(n));
  }
  return static_cast<std::uint32_t>(crc);
}
// Written before the raw deflate data when gzip is asked for; deflate_bytes appends the matching
// trailer.
constexpr std::array<unsigned char, 10> kGzipHeader = {0x1F, 0x8B, 0x08, 0x00, 0x00,
                                                       0x00, 0x00, 0x00, 0x02, 0xFF};

Result<std::string> run_deflate(z_stream& zs, std::string_view data, std::string out) {
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // The 128 MiB input limit, which both callers check, keeps this size within uInt.
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    std::size_t at = out.size();
    out.resize(at + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    zs.avail_out = kChunk;
    rc = deflate(&zs, Z_FINISH);
    out.resize(at + kChunk - zs.avail_out);
    // Z_BUF_ERROR is not treated as a failure and the loop goes round again; deflateEnd runs on
    // every exit, so the stream's memory is freed.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : "deflate failed";
      deflateEnd(&zs);
      return fail(std::move(msg));
    }
  }
  deflateEnd(&zs);
  return out;
}

struct InflateOutcome {
  enum Kind { done, corrupt, incomplete, too_large } kind;
  std::size_t consumed = 0;  // input bytes of the deflate stream
};

InflateOutcome run_inflate(z_stream& zs, std::string_view data, std::string& out,
                           std::size_t limit) {
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  while (true) {
    // Once the output reaches the limit, one more byte is asked for. Any byte produced means
    // too_large, while a stream that ends exactly at the limit still counts as done.
    if (out.size() >= limit) {
      // Only a stream that ends here, without one byte more, fits.
      unsigned char probe;
      while (true) {
        zs.next_out = &probe;
        zs.avail_out = 1;
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (zs.avail_out == 0) {
          inflateEnd(&zs);
          return {InflateOutcome::too_large};
        }
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) {
          inflateEnd(&zs);
          return {rc == Z_BUF_ERROR ? InflateOutcome::incomplete : InflateOutcome::corrupt};
        }
      }
      break;
    }
    // The buffer grows geometrically, without zero-filling what inflate overwrites anyway.
    std::size_t at = out.size();
    // Room equals the current size once that passes kChunk, so the additions run 32, 32, 64, 128
    // KiB and so on, capped at the limit.
    std::size_t room = std::min(std::max(kChunk, at), limit - at);
    int rc = Z_OK;
    out.resize_and_overwrite(at + room, [&](char* p, std::size_t) {
      zs.next_out = reinterpret_cast<Bytef*>(p + at);
      zs.avail_out = static_cast<uInt>(room);
      rc = inflate(&zs, Z_NO_FLUSH);
      return at + room - zs.avail_out;
    });
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      inflateEnd(&zs);
      return {InflateOutcome::corrupt};
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return {InflateOutcome::incomplete};
    }
  }
  // Input after the end of the deflate stream is left unconsumed, so this is the stream's own
  // length.
  std::size_t consumed = data.size() - zs.avail_in;
  inflateEnd(&zs);
  return {InflateOutcome::done, consumed};
}

Result<std::string> outcome_error(InflateOutcome::Kind kind, std::size_t limit) {
  switch (kind) {
    case InflateOutcome::corrupt: return fail("corrupt deflate stream");
    case InflateOutcome::incomplete: return fail("incomplete deflate stream");
    case InflateOutcome::too_large:
      return fail("Output larger than " + std::to_string(limit >> 20) + " MiB");
    case InflateOutcome::done: break;
  }
  return fail("corrupt deflate stream");
}

// Length of the gzip member header (RFC 1952, optional fields included), or 0 when malformed.
std::size_t gzip_header_length(std::string_view d) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(d[i]); };
  // Byte 2 must be the deflate method 8, and the three high flag bits, which are reserved, must be
  // clear.
  if (d.size() < 10 || u(2) != 8 || (u(3) & 0xE0) != 0) return 0;
  unsigned flags = u(3);
  std::size_t at = 10;
  if (flags & 0x04) {  // extra field
    if (d.size() < at + 2) return 0;
    std::size_t len = le16(d.data() + at);
    // The two-byte length is little-endian: an extra field of 5 bytes moves the header end from 10
    // to 17.
    at += 2 + len;
    if (at > d.size()) return 0;
  }
  for (unsigned bit : {0x08u, 0x10u}) {  // name, comment: zero-terminated
    if (!(flags & bit)) continue;
    auto end = d.find('\0', at);
    if (end == std::string_view::npos) return 0;
    at = end + 1;
  }
  if (flags & 0x02) {  // header CRC
    if (d.size() < at + 2) return 0;
    // The header CRC is the low 16 bits of crc32 over every header byte before it.
    std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(at));
    if ((crc & 0xFFFFu) != le16(d.data() + at)) return 0;
    at += 2;
  }
  return at;
}

}  // namespace

Result<std::string> deflate_bytes(std::string_view data, bool gzip) {
  if (data.size() > kCompressionInputLimit) return fail("Input larger than 128 MiB");
  z_stream zs{};
  // Negative window bits give raw deflate data without a zlib wrapper, because the gzip framing is
  // written here instead.
  int bits = gzip ? -MAX_WBITS : MAX_WBITS;
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("deflate failed");
  std::string out;
  if (gzip) out.assign(reinterpret_cast<const char*>(kGzipHeader.data()), kGzipHeader.size());
  auto r = run_deflate(zs, data, std::move(out));
  if (!r || !gzip) return r;
  // The trailer is the CRC-32 and then the input size, each as four bytes low byte first; a
  // 300-byte input ends with 2C 01 00 00.
  std::uint32_t size = static_cast<std::uint32_t>(data.size());
  for (std::uint32_t v : {crc32_of(data), size})
    for (int i = 0; i < 4; ++i) r->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return r;
}

Result<std::string> inflate_bytes(std::string_view data, std::size_t output_limit) {
  if (data.size() > kCompressionInputLimit) return fail("Input larger than 128 MiB");
  std::string out;
  z_stream zs{};
  // Data without the gzip magic is decoded as a zlib stream, whose header and checksum zlib checks
  // itself.
  bool gzip = data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F &&
              static_cast<unsigned char>(data[1]) == 0x8B;
  if (!gzip) {
    if (inflateInit2(&zs, MAX_WBITS) != Z_OK) return fail("corrupt deflate stream");
    auto o = run_inflate(zs, data, out, output_limit);
    if (o.kind != InflateOutcome::done) return outcome_error(o.kind, output_limit);
    return out;
  }
  std::size_t header = gzip_header_length(data);
  if (header == 0) return fail("invalid gzip header");
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail("corrupt deflate stream");
  auto o = run_inflate(zs, data.substr(header), out, output_limit);
  if (o.kind != InflateOutcome::done) return outcome_error(o.kind, output_limit);
  // The eight-byte trailer follows the bytes the deflate stream consumed, not the end of the
  // input.
  std::size_t trailer = header + o.consumed;
  if (data.size() < trailer + 8) return fail("incomplete deflate stream");
  if (le32(data.data() + trailer) != crc32_of(out) ||
      le32(data.data() + trailer + 4) != static_cast<std::uint32_t>(out.size()))
    return fail("corrupt gzip stream does not have a matching checksum");
  return out;
}

namespace {
StringOrMessage shape(Result<std::string> r) {
  if (r) return std::move(*r);
  return std::make_tuple(lua::Nil{}, r.error().message());
}
}  // namespace

lua::Ret<StringOrMessage> Deflate(lua::Bytes data, std::optional<bool> gzip) {
  // Without a second argument the output is a zlib stream, not gzip.
  return shape(deflate_bytes(data.bytes, gzip.value_or(false)));
}

lua::Ret<StringOrMessage> Inflate(lua::Bytes data) { return shape(inflate_bytes(data.bytes)); }

}  // namespace ostrafel::kvx::api
