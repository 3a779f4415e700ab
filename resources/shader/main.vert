#version 450
// Vertex stage of the one pipeline: logical window units in, clip space out.

layout(set = 0, binding = 0) uniform Globals {
    vec2 screen_size;  // window size in logical units
} r_globals;

layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_tex_coord;
layout(location = 2) in uint a_color;
layout(location = 3) in uint a_texture_idx;
layout(location = 4) in uint a_layer_idx;

layout(location = 0) out vec2 tex_coord;
layout(location = 1) out vec4 color;
layout(location = 2) flat out uint texture_idx;
layout(location = 3) flat out uint layer_idx;

vec4 unpack_color(uint c) {
    return vec4(float(c & 0xffu), float((c >> 8) & 0xffu), float((c >> 16) & 0xffu),
                float(c >> 24)) / 255.0;
}

// Vulkan's clip space has y pointing down, like the window, so y needs no flip.
vec4 position_from_screen(vec2 pos) {
    return vec4(2.0 * pos.x / r_globals.screen_size.x - 1.0,
                2.0 * pos.y / r_globals.screen_size.y - 1.0, 0.0, 1.0);
}

void main() {
    tex_coord = a_tex_coord;
    color = unpack_color(a_color);
    texture_idx = a_texture_idx;
    layer_idx = a_layer_idx;
    gl_Position = position_from_screen(a_pos);
}
