#pragma once

// mpv (libmpv's render API) playing a clip frame by frame, paused between
// frames so that what it shows depends on no clock. It renders either on the
// CPU into memory the caller gives (the software API), or with OpenGL into a
// framebuffer of the EGL context current on the calling thread (the GL API).
// One thread: the one that made the player.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "LunvarisTexture/platform/Metal.h"

struct mpv_handle;
struct mpv_render_context;

class MpvPlayer {
 public:
  enum class Api { Software, OpenGL };

  /// A player of `clip`, paused before its first frame; null, with mpv's
  /// reason in `error`, where mpv cannot start. The OpenGL API needs the EGL
  /// context current, and stays with it.
  static std::unique_ptr<MpvPlayer> make(const std::filesystem::path& clip, Api api, std::string& error);
  ~MpvPlayer();
  MpvPlayer(const MpvPlayer&) = delete;
  MpvPlayer& operator=(const MpvPlayer&) = delete;

  /// Waits until mpv has the next frame to show: the first after make, then
  /// the one after each step(); false, with the reason, when none comes.
  bool waitForFrame(std::string& error);
  /// Asks mpv for the frame after the one it shows.
  void step();

  /// Software API: renders the frame into `width` x `height` pixels of B, G,
  /// R, A (alpha 255 where the picture is, 0 in the bars around it) at
  /// `pixels`, rows `bytesPerRow` apart. mpv may write anywhere in
  /// bytesPerRow x height bytes, and is fastest with both `pixels` and
  /// `bytesPerRow` multiples of 64. Synchronous.
  bool render(void* pixels, std::size_t bytesPerRow, int width, int height);
  /// Software API: renders the frame straight into the pixels of `texture`
  /// (the published address will do), at its size, under their lock.
  bool render(const MTLTexture* texture);
  /// OpenGL API: renders the frame into `framebuffer`, of `width` x `height`
  /// and internal format GL_RGBA8, its row 0 the picture's top, red and blue
  /// exchanged (a target whose memory is B, G, R, A gets the picture right).
  /// The caller waits for GL (glFinish) before it reads the memory.
  bool render(unsigned framebuffer, int width, int height);

 private:
  explicit MpvPlayer(Api api) : api_(api) {}
  bool start(const std::filesystem::path& clip, std::string& error);
  void takeEvents(std::string& log);
  static void wake(void* player);

  Api api_;
  mpv_handle* mpv_ = nullptr;
  mpv_render_context* renderContext_ = nullptr;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool awake_ = false;
  bool ended_ = false;
};
