// An mpv user shader for a GL texture that GL sees as RGBA8 while its memory
// is B, G, R, A: the last pass writes red where GL's blue is and blue where
// its red is.

//!HOOK OUTPUT
//!BIND HOOKED
//!DESC exchange red and blue
vec4 hook() {
  return HOOKED_tex(HOOKED_pos).bgra;
}
