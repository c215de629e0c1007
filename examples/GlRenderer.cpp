/*
 * Sets up a headless EGL context with GL entry points fetched at run time, then draws a test scene
 * into one target at a time and reads pixels back. The target is either a texture over memory
 * exported by the Metal side or a renderbuffer of GL's own, and choosing one first deletes the
 * other. Both share framebuffer_, width_ and height_, while a nonzero texture_ marks the imported
 * kind and decides whether colours are exchanged. A target must be chosen before drawing or
 * reading, on the thread where the context is current.
 */
#include "examples/GlRenderer.h"

#include <EGL/eglext.h>
#include <unistd.h>

#include <cstring>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "examples/GlScene.h"

namespace {

// Matches a whole word in a space-separated list, since one extension's name can begin another's.
// Looking for "EGL_KHR_image" in "EGL_KHR_image_base EGL_KHR_image", the hit at 0 is followed by
// '_' and rejected; the search resumes at 13 and accepts the hit at 19. A null list, which EGL
// returns when the query fails, gives false.
bool listed(const char* extensions, const char* name) {
  const std::size_t length = std::strlen(name);
  for (const char* at = extensions; at != nullptr && (at = std::strstr(at, name)) != nullptr; at += length) {
    if ((at == extensions || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0')) return true;
  }
  return false;
}

// The shapes' corners come from uniforms, one shape per draw: no buffers.
// y is up, as in any GL renderer: the clip control puts y = 1 at the
// texture's row 0, its top, where GL would put it at the last row.
constexpr char kDrawVertexShader[] = R"(
uniform vec2 corners[4];
void main() {
  vec2 corner = corners[gl_VertexID];
  gl_Position = vec4(corner.x * 2.0 - 1.0, 1.0 - corner.y * 2.0, 0.0, 1.0);
}
)";

// GL sees the texture as RGBA8 while it is BGRA8: the last pass writes blue
// where GL's red is, and red where its blue is.
constexpr char kDrawFragmentShader[] = R"(
uniform vec4 colour;
uniform int exchangeRedAndBlue;
out vec4 fragment;
void main() {
  fragment = exchangeRedAndBlue != 0 ? colour.bgra : colour;
}
)";

// Copies texel to pixel without filtering: gl_FragCoord is a pixel's centre, so (0.5, 0.5)
// truncates to texel (0, 0). The .bgra undoes the exchange GL sees in the BGRA8 memory.
constexpr char kSampleFragmentShader[] = R"(
uniform highp sampler2D picture;
out vec4 fragment;
void main() {
  fragment = texelFetch(picture, ivec2(gl_FragCoord.xy), 0).bgra;
}
)";

}  // namespace

// When start fails, the unique_ptr destroys the half-started renderer, and the destructor releases
// whatever start had reached.
std::unique_ptr<GlRenderer> GlRenderer::make(Api api, std::string& error, Origin origin) {
  std::unique_ptr<GlRenderer> renderer(new GlRenderer);
  if (!renderer->start(api, origin, error)) return nullptr;
  return renderer;
}

bool GlRenderer::start(Api api, Origin origin, std::string& error) {
  // Set before the shaders are built, because program() picks its #version line from it.
  api_ = api;
  // Headless: the default display needs a window system, the surfaceless platform none.
  const auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  // Asking EGL_NO_DISPLAY gives the client extensions, which exist before any display does. A
  // non-null entry point alone proves little, as eglGetProcAddress may return one for a call that
  // is not supported.
  if (getPlatformDisplay == nullptr ||
      !listed(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless")) {
    error = "EGL has no surfaceless platform (EGL_MESA_platform_surfaceless)";
    return false;
  }
  display_ = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display_ == EGL_NO_DISPLAY || eglInitialize(display_, nullptr, nullptr) != EGL_TRUE) {
    // Keeps the destructor from terminating a display that was never initialised.
    display_ = EGL_NO_DISPLAY;
    error = "the surfaceless EGL display cannot be initialised";
    return false;
  }
  const char* extensions = eglQueryString(display_, EGL_EXTENSIONS);
  // The first extension allows EGL_NO_CONFIG_KHR in eglCreateContext, the second allows
  // EGL_NO_SURFACE in eglMakeCurrent; both are used below.
  if (!listed(extensions, "EGL_KHR_no_config_context") ||
      !listed(extensions, "EGL_KHR_surfaceless_context")) {
    error = "EGL cannot make a context without a surface";
    return false;
  }
  const bool es = api == Api::OpenGLES32;
  // The bound API decides which kind of context eglCreateContext makes, so this has to come before
  // it.
  if (eglBindAPI(es ? EGL_OPENGL_ES_API : EGL_OPENGL_API) != EGL_TRUE) {
    error = es ? "EGL has no OpenGL ES" : "EGL has no OpenGL";
    return false;
  }
  const EGLint esAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
  const EGLint glAttributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 4,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};
  context_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, es ? esAttributes : glAttributes);
  if (context_ == EGL_NO_CONTEXT) {
    error = es ? "no OpenGL ES 3.2 context" : "no OpenGL 4.5 core context";
    return false;
  }
  if (eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) != EGL_TRUE) {
    error = "the context cannot be made current";
    return false;
  }

  bool complete = true;
// Fills one member of gl_ per entry of the list. The &= does not short-circuit, so a missing call
// clears the flag while the remaining ones are still looked up. hasExtension and program call
// through these pointers and can only run afterwards.
#define LUNVARIS_GL_LOAD(type, name) \
  complete &= (gl_.name = reinterpret_cast<PFNGL##type##PROC>(eglGetProcAddress(#name))) != nullptr;
  LUNVARIS_GL_FUNCTIONS(LUNVARIS_GL_LOAD)
#undef LUNVARIS_GL_LOAD
  if (!complete) {
    error = "the driver lacks a GL call this renderer needs";
    return false;
  }
  if (!hasExtension("GL_EXT_memory_object_fd")) {
    error = "GL has no GL_EXT_memory_object_fd";
    return false;
  }
  // Core in OpenGL 4.5; an extension on OpenGL ES.
  if (!es || hasExtension("GL_EXT_clip_control")) {
    gl_.clipControl = reinterpret_cast<PFNGLCLIPCONTROLEXTPROC>(
        eglGetProcAddress(es ? "glClipControlEXT" : "glClipControl"));
  }
  // Still null on OpenGL ES without the extension, because the lookup above was skipped.
  if (gl_.clipControl == nullptr) {
    error = "GL has no clip control (GL_EXT_clip_control)";
    return false;
  }
  // Context state, set once and valid for every later draw. The depth mode passed is GL's default,
  // so only the vertical origin changes; LowerLeft leaves GL's default untouched.
  if (origin == Origin::UpperLeft) gl_.clipControl(GL_UPPER_LEFT_EXT, GL_NEGATIVE_ONE_TO_ONE_EXT);

  drawProgram_ = program(kDrawVertexShader, kDrawFragmentShader, error);
  sampleProgram_ = program(kDrawVertexShader, kSampleFragmentShader, error);
  if (drawProgram_ == 0 || sampleProgram_ == 0) return false;
  // A core context draws only with a vertex array bound, even one without buffers.
  gl_.glGenVertexArrays(1, &vertexArray_);
  gl_.glBindVertexArray(vertexArray_);
  return gl_.glGetError() == GL_NO_ERROR;
}

// Tears down in reverse order of start: GL objects while the context is current, then the context,
// then the display.
GlRenderer::~GlRenderer() {
  if (context_ != EGL_NO_CONTEXT) {
    // Only a current context's objects can be deleted; start() may have stopped before it was.
    if (eglGetCurrentContext() == context_ && gl_.glDeleteProgram != nullptr) {
      deleteTarget();
      gl_.glDeleteVertexArrays(1, &vertexArray_);
      gl_.glDeleteProgram(sampleProgram_);
      gl_.glDeleteProgram(drawProgram_);
    }
    // Released first, since EGL puts off destroying a context for as long as it is current.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
  }
  if (display_ != EGL_NO_DISPLAY) eglTerminate(display_);
}

std::string GlRenderer::description() const {
  return std::string(reinterpret_cast<const char*>(gl_.glGetString(GL_RENDERER))) + ", " +
         reinterpret_cast<const char*>(gl_.glGetString(GL_VERSION));
}

// One by one: a core context has no list of them in one string.
bool GlRenderer::hasExtension(const char* name) const {
  GLint count = 0;
  gl_.glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  for (GLint i = 0; i < count; ++i) {
    if (std::strcmp(reinterpret_cast<const char*>(gl_.glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i))),
                    name) == 0) {
      return true;
    }
  }
  return false;
}

// Compiles both stages, links them and returns the program, or 0 with the reason in error. The
// caller owns the result.
GLuint GlRenderer::program(const char* vertex, const char* fragment, std::string& error) {
  // Passed as the first of two source strings, which GL joins, because #version must precede
  // everything else. The ES variant also sets a float precision, for which ES fragment shaders
  // have no default.
  const char* version =
      api_ == Api::OpenGLES32 ? "#version 320 es\nprecision highp float;\n" : "#version 450 core\n";
  const GLuint program = gl_.glCreateProgram();
  bool compiled = true;
  for (const auto& [kind, source] :
       {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
    const GLuint shader = gl_.glCreateShader(kind);
    const char* sources[] = {version, source};
    gl_.glShaderSource(shader, 2, sources, nullptr);
    gl_.glCompileShader(shader);
    GLint status = GL_FALSE;
    gl_.glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status != GL_TRUE) {
      char log[1024] = {};
      gl_.glGetShaderInfoLog(shader, sizeof log, nullptr, log);
      error = std::string("a shader does not compile: ") + log;
      // The loop goes on after a failure, so each shader is still attached and flagged for
      // deletion; deleting the program then frees them.
      compiled = false;
    }
    gl_.glAttachShader(program, shader);
    // Deleted with the program it is attached to.
    gl_.glDeleteShader(shader);
  }
  GLint linked = GL_FALSE;
  if (compiled) gl_.glLinkProgram(program);
  if (compiled) gl_.glGetProgramiv(program, GL_LINK_STATUS, &linked);
  // linked is still GL_FALSE when a shader failed to compile, so this branch cleans up after both
  // kinds of failure. The inner test keeps the compiler's log from being overwritten.
  if (linked != GL_TRUE) {
    if (compiled) error = "the shaders do not link";
    gl_.glDeleteProgram(program);
    return 0;
  }
  return program;
}

// After every draw into the imported texture has run, and the memory object
// last: llvmpipe crashes when the memory goes with a draw into it still queued.
void GlRenderer::deleteTarget() {
  gl_.glFinish();
  gl_.glDeleteFramebuffers(1, &framebuffer_);
  gl_.glDeleteTextures(1, &texture_);
  gl_.glDeleteRenderbuffers(1, &renderbuffer_);
  gl_.glDeleteMemoryObjectsEXT(1, &memoryObject_);
  // GL ignores the name 0 when deleting, so a call with no target deletes nothing. Zeroing
  // texture_ also tells drawScene and sampleTexture that no imported texture is present.
  framebuffer_ = texture_ = renderbuffer_ = memoryObject_ = 0;
}

bool GlRenderer::importTexture(const MTLTexture* texture, std::string& error) {
  // The old target goes first, even if the import then fails. Objects made before a failure stay
  // in the members until the next deleteTarget.
  deleteTarget();
  LunvarisExportedMemory exported{};
  exported.version = LUNVARIS_EXPORTED_MEMORY_VERSION;
  if (MTLTextureExportMemory(texture, &exported) == 0) {
    error = "the texture has no memory to export";
    return false;
  }
  GLubyte deviceUUID[GL_UUID_SIZE_EXT] = {};
  GLubyte driverUUID[GL_UUID_SIZE_EXT] = {};
  // Index 0: a context on one GPU has one device UUID; the driver's is not indexed.
  gl_.glGetUnsignedBytei_vEXT(GL_DEVICE_UUID_EXT, 0, deviceUUID);
  gl_.glGetUnsignedBytevEXT(GL_DRIVER_UUID_EXT, driverUUID);
  // An opaque descriptor can only be imported by the same driver on the same device, so both UUIDs
  // must match before GL is given it.
  if (std::memcmp(deviceUUID, exported.deviceUUID, GL_UUID_SIZE_EXT) != 0 ||
      std::memcmp(driverUUID, exported.driverUUID, GL_UUID_SIZE_EXT) != 0) {
    // GL has not taken the descriptor yet, so it is still ours to close.
    close(exported.fd);
    error = "GL runs on another device or driver than the texture's";
    return false;
  }
  gl_.glCreateMemoryObjectsEXT(1, &memoryObject_);
  // GL takes the descriptor.
  gl_.glImportMemoryFdEXT(memoryObject_, exported.size, GL_HANDLE_TYPE_OPAQUE_FD_EXT, exported.fd);
  gl_.glGenTextures(1, &texture_);
  gl_.glBindTexture(GL_TEXTURE_2D, texture_);
  // Has to precede the storage call, which fixes the layout; GL's default is optimal tiling,
  // whereas this memory is read as linear rows.
  gl_.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_TILING_EXT, GL_LINEAR_TILING_EXT);
  // The texture starts at exported.offset inside the memory object, which was imported with its
  // full size.
  gl_.glTexStorageMem2DEXT(GL_TEXTURE_2D, 1, GL_RGBA8, static_cast<GLsizei>(exported.width),
                           static_cast<GLsizei>(exported.height), memoryObject_, exported.offset);
  // An import GL cannot use gives no error, only a texture without storage.
  GLint immutable = GL_FALSE;
  gl_.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_FORMAT, &immutable);
  if (gl_.glGetError() != GL_NO_ERROR || immutable != GL_TRUE) {
    error = "GL cannot use the texture's memory";
    return false;
  }
  gl_.glGenFramebuffers(1, &framebuffer_);
  gl_.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  gl_.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  if (gl_.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    error = "GL cannot draw into the texture";
    return false;
  }
  width_ = exported.width;
  height_ = exported.height;
  return true;
}

// texture_ stays 0 here, so drawScene writes plain RGBA. A zero or too large size leaves the
// attachment without usable storage, and the completeness check reports it.
bool GlRenderer::useRenderbuffer(std::size_t width, std::size_t height, std::string& error) {
  deleteTarget();
  gl_.glGenRenderbuffers(1, &renderbuffer_);
  gl_.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer_);
  gl_.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, static_cast<GLsizei>(width),
                            static_cast<GLsizei>(height));
  gl_.glGenFramebuffers(1, &framebuffer_);
  gl_.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  gl_.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer_);
  if (gl_.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    error = "GL cannot draw into a renderbuffer of that size";
    return false;
  }
  width_ = width;
  height_ = height;
  return true;
}

void GlRenderer::drawScene(Frame frame) {
  // Bound on each call, because sampleTexture, or a GL library drawing into framebuffer(), may
  // have changed the binding.
  gl_.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  gl_.glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
  const bool exchange = texture_ != 0;
  const GlScene::Colour clear = GlScene::kClear;
  // The clear colour is grey: the same with red and blue exchanged.
  gl_.glClearColor(clear[0], clear[1], clear[2], clear[3]);
  gl_.glClear(GL_COLOR_BUFFER_BIT);
  gl_.glUseProgram(drawProgram_);
  gl_.glUniform1i(gl_.glGetUniformLocation(drawProgram_, "exchangeRedAndBlue"), exchange ? 1 : 0);
  const GLint corners = gl_.glGetUniformLocation(drawProgram_, "corners");
  const GLint colour = gl_.glGetUniformLocation(drawProgram_, "colour");
  // Expands left, top, right, bottom into a strip: top left, top right, bottom left, bottom right.
  // For kSquare that is (0.06, 0.08), (0.36, 0.08), (0.06, 0.48), (0.36, 0.48), and the vertex
  // shader takes the first to clip (-0.88, 0.84).
  const auto rectangle = [&](const float(&box)[4], const GlScene::Colour& rgba) {
    const float strip[4][2] = {{box[0], box[1]}, {box[2], box[1]}, {box[0], box[3]}, {box[2], box[3]}};
    gl_.glUniform2fv(corners, 4, &strip[0][0]);
    gl_.glUniform4fv(colour, 1, rgba.data());
    gl_.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  };
  // Square, triangle, band: GlScene::colourAt resolves overlaps in this order, so the two must
  // change together.
  if (frame == Frame::Picture) rectangle(GlScene::kSquare, GlScene::kRed);
  // Sets three of the four corners; the fourth keeps its old value, which a three-vertex draw does
  // not read.
  gl_.glUniform2fv(corners, 3, &GlScene::kTriangle[0][0]);
  gl_.glUniform4fv(colour, 1, GlScene::kGreen.data());
  gl_.glDrawArrays(GL_TRIANGLES, 0, 3);
  if (frame == Frame::Picture) rectangle(GlScene::kBand, GlScene::kBlue);
  // The host reads the memory next: every row must have reached it.
  gl_.glFinish();
}

// The caller provides width_ * height_ * 4 bytes. From an imported texture the bytes arrive in
// memory order, blue first, as nothing here swaps them back.
void GlRenderer::readTarget(void* rgba) {
  gl_.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  gl_.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl_.glReadPixels(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_RGBA,
                   GL_UNSIGNED_BYTE, rgba);
}

// Draws the texture into a temporary renderbuffer and reads that, leaving framebuffer_ and its
// contents alone.
bool GlRenderer::sampleTexture(std::vector<std::uint8_t>& rgba, std::string& error) {
  if (texture_ == 0) {
    error = "no texture imported";
    return false;
  }
  GLuint renderbuffer = 0;
  GLuint framebuffer = 0;
  gl_.glGenRenderbuffers(1, &renderbuffer);
  gl_.glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
  gl_.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, static_cast<GLsizei>(width_),
                            static_cast<GLsizei>(height_));
  gl_.glGenFramebuffers(1, &framebuffer);
  gl_.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  gl_.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
  // Kept in a flag rather than returned on, so that the temporary objects are deleted either way.
  const bool complete = gl_.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (complete) {
    gl_.glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
    gl_.glUseProgram(sampleProgram_);
    gl_.glActiveTexture(GL_TEXTURE0);
    gl_.glBindTexture(GL_TEXTURE_2D, texture_);
    gl_.glUniform1i(gl_.glGetUniformLocation(sampleProgram_, "picture"), 0);
    // Corners 0 to 1 become clip -1 to 1, so the strip covers every pixel of the viewport.
    const float whole[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    gl_.glUniform2fv(gl_.glGetUniformLocation(sampleProgram_, "corners"), 4, &whole[0][0]);
    gl_.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    rgba.resize(width_ * height_ * 4);
    gl_.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl_.glReadPixels(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_RGBA,
                     GL_UNSIGNED_BYTE, rgba.data());
  }
  gl_.glDeleteFramebuffers(1, &framebuffer);
  gl_.glDeleteRenderbuffers(1, &renderbuffer);
  if (!complete) error = "GL cannot draw into a renderbuffer of that size";
  return complete && gl_.glGetError() == GL_NO_ERROR;
}
