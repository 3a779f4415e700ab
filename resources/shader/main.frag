#version 450
// Fragment stage: the vertex colour times one sample of the quad's texture.
//
// No colour-space conversion happens anywhere: Kvx mixes and blends in sRGB space and the host
// reproduces that look by doing the same. Vertex colours, texture samples and the output are all
// sRGB-encoded values; texture views and the surface use UNORM formats, so the GPU converts
// nothing between linear and sRGB.
//
// Built four ways. With NONUNIFORM_INDEXING the slot indexes the arrays directly. With
// ONE_TEXTURE (devices such as lavapipe that offer no dynamic indexing of sampled-image arrays)
// the renderer binds the quad's own texture for each run of quads that share it, so every
// fragment samples just that one. The plain build selects the slot with a switch of constant
// indices; a CPU rasteriser runs every case for every fragment, so the renderer uses it only when
// asked (to compare pictures with). The two builds without indexing take the gradients first and
// sample with them, so both pick mip levels by the same arithmetic and draw the same pixels.
// With COLOUR_ONLY it samples nothing: the renderer draws with it the quads whose every fragment
// would sample one opaque white texel, for which the product is the colour itself, and only where
// all their corners have one colour: that colour is then taken flat, as interpolating it gives it.
#ifdef NONUNIFORM_INDEXING
#extension GL_EXT_nonuniform_qualifier : require
#endif

#if defined(COLOUR_ONLY)
#elif defined(ONE_TEXTURE)
layout(set = 1, binding = 0) uniform texture2DArray quad_texture;
layout(set = 1, binding = 1) uniform sampler quad_sampler;
#else
layout(set = 1, binding = 0) uniform texture2DArray textures[32];
layout(set = 1, binding = 1) uniform sampler samplers[32];
#endif

layout(location = 0) in vec2 tex_coord;
#ifdef COLOUR_ONLY
layout(location = 1) flat in vec4 color;
#else
layout(location = 1) in vec4 color;
#endif
layout(location = 2) flat in uint texture_idx;
layout(location = 3) flat in uint layer_idx;

layout(location = 0) out vec4 out_color;

void main() {
#ifdef COLOUR_ONLY
    out_color = color;
#else
    vec3 coord = vec3(tex_coord, float(layer_idx));
#ifdef NONUNIFORM_INDEXING
    uint slot = min(texture_idx, 31u);  // never past the arrays
    vec4 texel = texture(sampler2DArray(textures[nonuniformEXT(slot)],
                                        samplers[nonuniformEXT(slot)]), coord);
#else
    vec2 dx = dFdx(tex_coord);
    vec2 dy = dFdy(tex_coord);
#ifdef ONE_TEXTURE
    vec4 texel = textureGrad(sampler2DArray(quad_texture, quad_sampler), coord, dx, dy);
#else
    vec4 texel = vec4(0.0);
#define SLOT(n) case n: texel = textureGrad(sampler2DArray(textures[n], samplers[n]), coord, dx, dy); break;
    switch (texture_idx) {
        SLOT(0) SLOT(1) SLOT(2) SLOT(3) SLOT(4) SLOT(5) SLOT(6) SLOT(7)
        SLOT(8) SLOT(9) SLOT(10) SLOT(11) SLOT(12) SLOT(13) SLOT(14) SLOT(15)
        SLOT(16) SLOT(17) SLOT(18) SLOT(19) SLOT(20) SLOT(21) SLOT(22) SLOT(23)
        SLOT(24) SLOT(25) SLOT(26) SLOT(27) SLOT(28) SLOT(29) SLOT(30) SLOT(31)
        default: break;
    }
#undef SLOT
#endif
#endif
    out_color = color * texel;
#endif
}
