#version 450
// One flat colour, so that every covered pixel can be checked exactly.

layout(push_constant, std430) uniform Scene {
  vec2 corners[3];
  vec4 colour;
} scene;

layout(location = 0) out vec4 colour;

void main() {
  colour = scene.colour;
}
