#version 450
// The triangle's corners come from the scene, in normalised device coordinates.

layout(push_constant, std430) uniform Scene {
  vec2 corners[3];
  vec4 colour;
} scene;

void main() {
  gl_Position = vec4(scene.corners[gl_VertexIndex], 0.0, 1.0);
}
