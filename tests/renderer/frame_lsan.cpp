// Allocations that Mesa's lavapipe driver, LLVM and the validation layer never free; not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\n"
         "leak:libLLVM-15.so\n"
         "leak:libVkLayer_khronos_validation.so\n";
}
