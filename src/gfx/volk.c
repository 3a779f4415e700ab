// volk is compiled into the GPU layer from its Debian source file.
#include "/usr/include/volk.c"
