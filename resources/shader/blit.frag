#version 450
// Copies the source texel under each target pixel; source and target have the same size, so no
// filtering or colour conversion takes place.
layout(set = 0, binding = 0) uniform sampler2D source;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = texelFetch(source, ivec2(gl_FragCoord.xy), 0);
}
