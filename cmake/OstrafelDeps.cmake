# Every outside library, found once, as an imported target the rooms link to.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)

pkg_check_modules(LUAJIT REQUIRED IMPORTED_TARGET luajit)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
# An animated WebP's frames, found by its demuxer.
pkg_check_modules(WEBPDEMUX REQUIRED IMPORTED_TARGET libwebpdemux)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(VULKAN REQUIRED IMPORTED_TARGET vulkan)
# The keyboard's keymap and state as the X server has them.
pkg_check_modules(XKBCOMMON_X11 REQUIRED IMPORTED_TARGET xkbcommon-x11)
# Frames of a CPU device put into the window through MIT-SHM.
pkg_check_modules(XCB_SHM REQUIRED IMPORTED_TARGET xcb-shm xcb)
# Those frames wait for the display: its vertical blanks (Present), else its refresh rate (RandR).
pkg_check_modules(XCB_PACING REQUIRED IMPORTED_TARGET xcb-present xcb-randr)
# The host's Unicode data; ICU's break iterators and normaliser serve the tests and benchmarks as
# their reference.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(X11 REQUIRED)
# volk comes as a source file that the GPU layer compiles in.
find_file(VOLK_SOURCE volk.c REQUIRED)

find_program(GLSLC glslc REQUIRED)
find_program(SPIRV_VAL spirv-val)
