// What the Vulkan loader, Mesa's lavapipe driver, LLVM and the validation layer allocate and never
// free is theirs, not a leak of ours; everything else stays checked. Linked into the sanitizer
// build of the program and into the tests that drive lavapipe.
//
// libX11's own: when an input-method server appears while a callback waits for one, libX11 opens
// a method to try it and closes it without freeing it (its XimRec, from _XimOpenIM).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan.so.1\n"
         "leak:libvulkan_lvp.so\n"
         "leak:libLLVM-15.so\n"
         "leak:libVkLayer_khronos_validation.so\n"
         "leak:_XimOpenIM\n";
}
