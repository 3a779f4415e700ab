// Deflate and Inflate for the Lua application: zlib or gzip streams at the best level, decoded
// by the gzip magic number, with the results in the nil-and-message form.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "lua/binding.hpp"
#include "util/error.hpp"

namespace ostrafel::kvx::api {

// Both functions refuse a longer input before any work.
inline constexpr std::size_t kCompressionInputLimit = 128u << 20;
// Inflate stops at this much output, so a small input cannot expand until memory runs out.
inline constexpr std::size_t kInflateOutputLimit = 128u << 20;

Result<std::string> deflate_bytes(std::string_view data, bool gzip);
Result<std::string> inflate_bytes(std::string_view data,
                                  std::size_t output_limit = kInflateOutputLimit);

// The Lua-facing bodies: one string, or nil and a message.
using StringOrMessage = std::variant<std::string, std::tuple<lua::Nil, std::string>>;
lua::Ret<StringOrMessage> Deflate(lua::Bytes data, std::optional<bool> gzip);
lua::Ret<StringOrMessage> Inflate(lua::Bytes data);

}  // namespace ostrafel::kvx::api
