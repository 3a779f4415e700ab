// The installer's few file operations, with the operating system's error texts.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace ostrafel::installer {

using Fd = UniqueFd;

Result<> write_all(int fd, std::string_view bytes);
Result<std::string> read_file_bytes(const std::filesystem::path& path);
// Creates or truncates the file.
Result<> write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ostrafel::installer
