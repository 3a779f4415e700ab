// The sanitizer build of the program only. The Vulkan loader unloads the driver with the instance,
// and what the driver still held then is reported from "<unknown module>", which no suppression
// can name. This dlclose stands in for the C library's in every module: no library is unloaded,
// so the leak checker sees the driver's allocations as the driver's (src/lsan_suppressions.cpp).
extern "C" int dlclose(void*) { return 0; }
