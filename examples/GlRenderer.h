#pragma once

// An OpenGL ES 3.2 or OpenGL 4.5 core renderer on EGL's surfaceless platform,
// as a host would write one: it imports the memory of a texture through
// MTLTextureExportMemory, draws GlScene into it and samples what the CPU
// wrote there. Every call is looked up through eglGetProcAddress, so the same
// code serves both APIs. One thread: the context is current on the thread that
// made the renderer.

// In this order: the extensions' header needs the core one's types.
// clang-format off
#include <EGL/egl.h>
#define GL_GLES_PROTOTYPES 0
#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>
// clang-format on

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/Metal.h"

#define LUNVARIS_GL_FUNCTIONS(X)                        \
  X(GETERROR, glGetError)                               \
  X(GETSTRING, glGetString)                             \
  X(GETSTRINGI, glGetStringi)                           \
  X(GETINTEGERV, glGetIntegerv)                         \
  X(GETUNSIGNEDBYTEVEXT, glGetUnsignedBytevEXT)         \
  X(GETUNSIGNEDBYTEI_VEXT, glGetUnsignedBytei_vEXT)     \
  X(CREATEMEMORYOBJECTSEXT, glCreateMemoryObjectsEXT)   \
  X(DELETEMEMORYOBJECTSEXT, glDeleteMemoryObjectsEXT)   \
  X(IMPORTMEMORYFDEXT, glImportMemoryFdEXT)             \
  X(GENTEXTURES, glGenTextures)                         \
  X(DELETETEXTURES, glDeleteTextures)                   \
  X(BINDTEXTURE, glBindTexture)                         \
  X(TEXPARAMETERI, glTexParameteri)                     \
  X(GETTEXPARAMETERIV, glGetTexParameteriv)             \
  X(TEXSTORAGEMEM2DEXT, glTexStorageMem2DEXT)           \
  X(GENFRAMEBUFFERS, glGenFramebuffers)                 \
  X(DELETEFRAMEBUFFERS, glDeleteFramebuffers)           \
  X(BINDFRAMEBUFFER, glBindFramebuffer)                 \
  X(FRAMEBUFFERTEXTURE2D, glFramebufferTexture2D)       \
  X(FRAMEBUFFERRENDERBUFFER, glFramebufferRenderbuffer) \
  X(CHECKFRAMEBUFFERSTATUS, glCheckFramebufferStatus)   \
  X(GENRENDERBUFFERS, glGenRenderbuffers)               \
  X(DELETERENDERBUFFERS, glDeleteRenderbuffers)         \
  X(BINDRENDERBUFFER, glBindRenderbuffer)               \
  X(RENDERBUFFERSTORAGE, glRenderbufferStorage)         \
  X(VIEWPORT, glViewport)                               \
  X(CLEARCOLOR, glClearColor)                           \
  X(CLEAR, glClear)                                     \
  X(CREATESHADER, glCreateShader)                       \
  X(SHADERSOURCE, glShaderSource)                       \
  X(COMPILESHADER, glCompileShader)                     \
  X(GETSHADERIV, glGetShaderiv)                         \
  X(GETSHADERINFOLOG, glGetShaderInfoLog)               \
  X(DELETESHADER, glDeleteShader)                       \
  X(CREATEPROGRAM, glCreateProgram)                     \
  X(ATTACHSHADER, glAttachShader)                       \
  X(LINKPROGRAM, glLinkProgram)                         \
  X(GETPROGRAMIV, glGetProgramiv)                       \
  X(GETPROGRAMINFOLOG, glGetProgramInfoLog)             \
  X(DELETEPROGRAM, glDeleteProgram)                     \
  X(USEPROGRAM, glUseProgram)                           \
  X(GETUNIFORMLOCATION, glGetUniformLocation)           \
  X(UNIFORM4FV, glUniform4fv)                           \
  X(UNIFORM2FV, glUniform2fv)                           \
  X(UNIFORM1I, glUniform1i)                             \
  X(GENVERTEXARRAYS, glGenVertexArrays)                 \
  X(DELETEVERTEXARRAYS, glDeleteVertexArrays)           \
  X(BINDVERTEXARRAY, glBindVertexArray)                 \
  X(DRAWARRAYS, glDrawArrays)                           \
  X(FINISH, glFinish)                                   \
  X(READPIXELS, glReadPixels)                           \
  X(PIXELSTOREI, glPixelStorei)                         \
  X(ACTIVETEXTURE, glActiveTexture)

class GlRenderer {
 public:
  enum class Api { OpenGLES32, OpenGL45Core };
  /// Where GL puts y = 1 of what it draws. The texture's row 0 is its top, so
  /// drawScene's y up asks for the upper left (glClipControl); a GL library
  /// that already draws a framebuffer's row 0 as the top (mpv) keeps GL's own.
  enum class Origin { UpperLeft, LowerLeft };

  /// A context of `api` on EGL's surfaceless platform, current on this thread;
  /// null, with the reason in `error`, where the driver has none or lacks
  /// GL_EXT_memory_object_fd or clip control.
  static std::unique_ptr<GlRenderer> make(Api api, std::string& error, Origin origin = Origin::UpperLeft);
  ~GlRenderer();
  GlRenderer(const GlRenderer&) = delete;
  GlRenderer& operator=(const GlRenderer&) = delete;

  /// The driver and the API version, as GL names them.
  std::string description() const;

  /// Imports the memory of `texture` (a published address will do) and makes
  /// it the target; false, with the reason, where the library exports none,
  /// the device is another than GL's, or GL cannot use it.
  bool importTexture(const MTLTexture* texture, std::string& error);
  /// A renderbuffer of GL's own as the target, read with readTarget.
  bool useRenderbuffer(std::size_t width, std::size_t height, std::string& error);
  /// What drawScene draws: GlScene's picture, or only its clear and its
  /// triangle (the lighter frame the benchmarks also measure).
  enum class Frame { Picture, ClearAndTriangle };
  /// Draws GlScene into the target, red and blue swapped where the target is
  /// the texture, and waits for GL to finish (glFinish).
  void drawScene(Frame frame = Frame::Picture);
  /// The target's framebuffer, for a GL library that draws into it itself;
  /// finish() waits until GL has drawn everything it was given.
  GLuint framebuffer() const { return framebuffer_; }
  void finish() const { gl_.glFinish(); }
  /// The target's pixels as packed RGBA rows, GL's row 0 first.
  void readTarget(void* rgba);
  /// Samples the imported texture into a renderbuffer and reads it back as
  /// packed RGBA colours (red and blue swapped back): what GL sees in it.
  bool sampleTexture(std::vector<std::uint8_t>& rgba, std::string& error);
  /// GL errors since the last call; 0 for none.
  GLenum error() const { return gl_.glGetError(); }

 private:
  struct Functions {
#define LUNVARIS_GL_MEMBER(type, name) PFNGL##type##PROC name = nullptr;
    LUNVARIS_GL_FUNCTIONS(LUNVARIS_GL_MEMBER)
#undef LUNVARIS_GL_MEMBER
    PFNGLCLIPCONTROLEXTPROC clipControl = nullptr;  // glClipControl, or glClipControlEXT on GLES
  };

  GlRenderer() = default;
  bool start(Api api, Origin origin, std::string& error);
  GLuint program(const char* vertex, const char* fragment, std::string& error);
  bool hasExtension(const char* name) const;
  void deleteTarget();

  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  Api api_ = Api::OpenGLES32;
  Functions gl_;
  GLuint vertexArray_ = 0;
  GLuint drawProgram_ = 0;
  GLuint sampleProgram_ = 0;
  // The target: a texture over imported memory or a renderbuffer, in a framebuffer.
  GLuint memoryObject_ = 0;
  GLuint texture_ = 0;
  GLuint renderbuffer_ = 0;
  GLuint framebuffer_ = 0;
  std::size_t width_ = 0;
  std::size_t height_ = 0;
};
