// Deflate and Inflate: framing, round trips, damaged input and the output cap.
#include "kvx/api/compression.hpp"

#include <sys/mman.h>
#include <zlib.h>

#include "support/lua_fixture.hpp"

namespace ostrafel::kvx::api {
namespace {

// Each int is narrowed to char, so values above 127 end up as raw bytes that compare equal to
// bytes in the packed output.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Each input goes through deflate_bytes in both framings and back through inflate_bytes, which
// takes no framing flag and must tell zlib from gzip by itself.
TEST(Compression, RoundTripsBothFramings) {
  std::string binary;
  // Because 7919 is odd, (i * 7919) % 256 cycles through all 256 byte values, giving 5000 bytes of
  // poorly compressible data.
  for (int i = 0; i < 5000; ++i) binary.push_back(static_cast<char>((i * 7919) % 256));
  // This is a 16 MiB input, mostly zeros with one marker byte every 4096, large but still under
  // the 128 MiB input limit tested below.
  std::string big(16u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  // with_zero is built with an explicit length of 4, so the embedded NUL and the 0xff byte are
  // kept instead of ending the literal.
  const std::string empty, with_zero("a\0b\xff", 4);
  const std::string* inputs[] = {&empty, &with_zero, &binary, &big};
  for (const std::string* input : inputs) {
    for (bool gzip : {false, true}) {
      auto packed = deflate_bytes(*input, gzip);
      ASSERT_TRUE(packed);
      auto unpacked = inflate_bytes(*packed);
      ASSERT_TRUE(unpacked) << unpacked.error().message();
      EXPECT_EQ(*unpacked, *input) << input->size() << " gzip " << gzip;
    }
  }
}

TEST(Compression, HeadersAreFixed) {
  auto z = deflate_bytes("", false);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->substr(0, 2), bytes({0x78, 0xDA}));
  auto g = deflate_bytes("", true);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->substr(0, 10), bytes({0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF}));
  EXPECT_EQ(g->size(), 20u);  // header, an empty final block, CRC and length
  EXPECT_EQ(*inflate_bytes(*g), "");
}

// A gzip member made by zlib itself, with a file name and a header CRC.
std::string zlib_gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS is zlib's convention for asking for a gzip wrapper instead of a zlib
  // one.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header h{};
  char name[] = "file.txt";
  h.name = reinterpret_cast<Bytef*>(name);
  // The file name and the header CRC add optional header fields, so inflate_bytes is exercised on
  // a gzip header longer than the fixed one.
  h.hcrc = 1;
  deflateSetHeader(&zs, &h);
  // The 200 spare bytes cover the header, the name, the trailer and deflate's overhead for short
  // inputs, so the single Z_FINISH call finishes the stream.
  std::string out(data.size() + 200, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // total_out trims the buffer to exactly what deflate wrote.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Compression, DamagedAndUnusualInputs) {
  std::string text = "hello hello hello hello";
  std::string z = *deflate_bytes(text, false);
  std::string g = *deflate_bytes(text, true);
  std::string damaged_trailer = g;
  // A gzip trailer is a CRC-32 followed by a 4-byte length, so size - 6 falls inside the CRC and
  // only the checksum is damaged.
  damaged_trailer[damaged_trailer.size() - 6] ^= 0x55;
  std::string damaged_length = g;
  // The last byte belongs to the length field, and that mismatch is reported with the same message
  // as a bad CRC.
  damaged_length[damaged_length.size() - 1] ^= 0x01;
  std::string bad_adler = z;
  // A zlib stream ends with a 4-byte Adler-32, so flipping the last bit breaks only that checksum.
  bad_adler.back() ^= 0x01;
  struct Case {
    std::string name;
    std::string input;
    std::string expected;
    bool ok;
  };
  // Cut-off input reports incomplete, while bad checksums and headers report corrupt or invalid.
  // Bytes after a zlib stream are ignored, and of two gzip members only the first is returned.
  const Case cases[] = {
      {"empty", "", "incomplete deflate stream", false},
      {"one byte", "x", "incomplete deflate stream", false},
      {"truncated zlib", z.substr(0, z.size() / 2), "incomplete deflate stream", false},
      {"truncated gzip", g.substr(0, 14), "incomplete deflate stream", false},
      {"gzip without trailer", g.substr(0, g.size() - 8), "incomplete deflate stream", false},
      {"bad zlib header", "\x78\x00" + z.substr(2), "corrupt deflate stream", false},
      {"bad adler", bad_adler, "corrupt deflate stream", false},
      {"not compressed", "plain text here", "corrupt deflate stream", false},
      {"gzip crc", damaged_trailer, "corrupt gzip stream does not have a matching checksum", false},
      {"gzip length", damaged_length, "corrupt gzip stream does not have a matching checksum",
       false},
      {"gzip method", bytes({0x1F, 0x8B, 0x07, 0}) + g.substr(4), "invalid gzip header", false},
      {"gzip reserved flag", bytes({0x1F, 0x8B, 0x08, 0x20}) + g.substr(4), "invalid gzip header",
       false},
      {"gzip short header", bytes({0x1F, 0x8B, 0x08}), "invalid gzip header", false},
      {"zlib with extra bytes", z + "trailing", text, true},
      {"two gzip members", g + *deflate_bytes("second", true), text, true},
      {"gzip with name and header crc", zlib_gzip(text), text, true},
  };
  for (const auto& c : cases) {
    auto r = inflate_bytes(c.input);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.expected) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.expected) << c.name;
    }
  }
}

// A stream of `mib` MiB of zeros: one self-contained, non-final deflate block of 1 MiB of zeros
// repeated, behind a zlib or the fixed gzip header. It never ends, which the cap must not need.
std::string zero_bomb(int mib, bool gzip_frame) {
  z_stream zs{};
  // A negative windowBits gives raw deflate with no header or trailer, so the block can be framed
  // by hand in either format.
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string zero(1 << 20, '\0');
  // A 1 MiB run of zeros deflates to far less than this buffer, as the size assertion in the bomb
  // test relies on.
  std::string block(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(zero.data());
  zs.avail_in = static_cast<uInt>(zero.size());
  zs.next_out = reinterpret_cast<Bytef*>(block.data());
  zs.avail_out = static_cast<uInt>(block.size());
  // Z_FULL_FLUSH ends the block on a byte boundary and resets the dictionary, so copies can be
  // concatenated. Because Z_FINISH is never used, no final block is ever written.
  deflate(&zs, Z_FULL_FLUSH);
  block.resize(block.size() - zs.avail_out);
  deflateEnd(&zs);
  std::string out =
      gzip_frame ? bytes({0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0x02, 0xFF}) : bytes({0x78, 0xDA});
  for (int i = 0; i < mib; ++i) out += block;
  return out;
}

TEST(Compression, DecompressionBombIsRefused) {
  // 160 MiB of zeros in a few hundred kilobytes: refused at the cap instead of filling memory.
  std::string bomb = zero_bomb(160, false);
  // The bomb's input is small, so the refusal comes from the output cap and not from the input
  // limit.
  ASSERT_LT(bomb.size(), 1u << 20);
  auto r = inflate_bytes(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Output larger than 128 MiB");
  // The second argument is the output cap in bytes; here 1u << 20 is reported as 1 MiB.
  r = inflate_bytes(zero_bomb(160, true), 1u << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Output larger than 1 MiB");
  // Exactly at a cap fits; one byte more does not.
  std::string at_cap = *deflate_bytes(std::string(4096, '\0'), false);
  EXPECT_TRUE(inflate_bytes(at_cap, 4096));
  EXPECT_FALSE(inflate_bytes(at_cap, 4095));
}

TEST(Compression, InputLimitIsExact) {
  const std::size_t limit = kCompressionInputLimit;
  // An anonymous mapping gives limit + 1 zero-filled bytes without building and filling a string
  // that large.
  void* mem = mmap(nullptr, limit + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::string_view over(static_cast<const char*>(mem), limit + 1);
  // Both directions reject input one byte over the limit, and the message names the limit in MiB.
  EXPECT_EQ(deflate_bytes(over, false).error().message(), "Input larger than 128 MiB");
  EXPECT_EQ(inflate_bytes(over).error().message(), "Input larger than 128 MiB");
  munmap(mem, limit + 1);
}

class CompressionLua : public testing::LuaFixture {
 protected:
  void SetUp() override {
    LuaFixture::SetUp();
    set_global("Deflate", lua::function<&Deflate>);
    set_global("Inflate", lua::function<&Inflate>);
  }
};

TEST_F(CompressionLua, LuaShapesAndFlags) {
  struct Case {
    const char* code;
    const char* expected;
  };
  // Only nil and false are falsy in Lua, so 0 and '' select gzip framing. A number argument is
  // taken as its text, so 12.5 comes back as "12.5". Inflate returns nil and the message instead
  // of raising.
  const Case cases[] = {
      {"local s = Inflate(Deflate('a\\0b')) return #s, s:byte(2)", "ok: 3 0"},
      {"return select('#', Deflate('x'))", "ok: 1"},
      {"return Deflate('x'):byte(1, 2)", "ok: 120 218"},
      {"return Deflate('x', nil):byte(1)", "ok: 120"},
      {"return Deflate('x', false):byte(1)", "ok: 120"},
      {"return Deflate('x', 0):byte(1)", "ok: 31"},
      {"return Deflate('x', ''):byte(1)", "ok: 31"},
      {"return Inflate(Deflate(12.5))", "ok: 12.5"},
      {"return Inflate('')", "ok: nil incomplete deflate stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
  // rfind(prefix, 0) == 0 checks that the result starts with this line and leaves anything after
  // it unchecked.
  std::string e = run("return Deflate({})");
  EXPECT_EQ(
      e.rfind(
          "err: bad argument #1: error converting Lua table to bytes (expected string or number)\n",
          0),
      0u)
      << e;
  e = run("return Inflate()");
  EXPECT_EQ(
      e.rfind(
          "err: bad argument #1: error converting Lua nil to bytes (expected string or number)\n",
          0),
      0u)
      << e;
}

}  // namespace
}  // namespace ostrafel::kvx::api
