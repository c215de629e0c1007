#version 440
// Qt Quick's layer effect for GL over the library's memory: GL sees the
// texture's B, G, R, A bytes as R, G, B, A, so the last pass writes red where
// blue belongs. `swap` is 1 for the texture, 0 for a texture of GL's own.

layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
  mat4 qt_Matrix;
  float qt_Opacity;
  float swap;
};
layout(binding = 1) uniform sampler2D source;

void main() {
  vec4 colour = texture(source, qt_TexCoord0);
  fragColor = mix(colour, colour.bgra, swap) * qt_Opacity;
}
