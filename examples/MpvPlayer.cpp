#include "examples/MpvPlayer.h"

#include <EGL/egl.h>
#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>

#include <chrono>

#include "LunvarisTexture/platform/TexturePixels.h"

namespace {

// A frame comes within milliseconds; this only ends a wait for one that never will.
constexpr auto kFrameTimeout = std::chrono::seconds(10);
constexpr int kGlRgba8 = 0x8058;  // GL_RGBA8

void* glProcAddress(void*, const char* name) { return reinterpret_cast<void*>(eglGetProcAddress(name)); }

}  // namespace

std::unique_ptr<MpvPlayer> MpvPlayer::make(const std::filesystem::path& clip, Api api, std::string& error) {
  std::unique_ptr<MpvPlayer> player(new MpvPlayer(api));
  if (!player->start(clip, error)) return nullptr;
  return player;
}

bool MpvPlayer::start(const std::filesystem::path& clip, std::string& error) {
  mpv_ = mpv_create();
  if (mpv_ == nullptr) {
    error = "mpv_create failed";
    return false;
  }
  // Paused: a frame is shown only when asked for. No window, sound, terminal
  // or hardware decoder; GL's hardware-decoding interop would probe for CUDA.
  const char* options[][2] = {{"vo", "libmpv"},    {"terminal", "no"},          {"pause", "yes"},
                              {"hwdec", "no"},     {"gpu-hwdec-interop", "no"}, {"audio", "no"},
                              {"keep-open", "yes"}};
  for (const auto& [name, value] : options) mpv_set_option_string(mpv_, name, value);
  // GL sees the texture as RGBA8 while it is B, G, R, A: mpv's last pass swaps.
  if (api_ == Api::OpenGL) mpv_set_option_string(mpv_, "glsl-shaders", LUNVARIS_MPV_EXCHANGE_SHADER);
  mpv_request_log_messages(mpv_, "error");
  mpv_set_wakeup_callback(mpv_, &MpvPlayer::wake, this);
  int status = mpv_initialize(mpv_);
  if (status < 0) {
    error = std::string("mpv does not start: ") + mpv_error_string(status);
    return false;
  }
  mpv_opengl_init_params gl{&glProcAddress, nullptr};
  char software[] = MPV_RENDER_API_TYPE_SW;
  char opengl[] = MPV_RENDER_API_TYPE_OPENGL;
  mpv_render_param softwareParams[] = {{MPV_RENDER_PARAM_API_TYPE, software},
                                       {MPV_RENDER_PARAM_INVALID, nullptr}};
  mpv_render_param glParams[] = {{MPV_RENDER_PARAM_API_TYPE, opengl},
                                 {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
  status = mpv_render_context_create(&renderContext_, mpv_, api_ == Api::OpenGL ? glParams : softwareParams);
  if (status < 0) {
    renderContext_ = nullptr;
    error = std::string("mpv has no render context: ") + mpv_error_string(status);
    return false;
  }
  mpv_render_context_set_update_callback(renderContext_, &MpvPlayer::wake, this);
  const std::string path = clip.string();
  const char* load[] = {"loadfile", path.c_str(), nullptr};
  status = mpv_command(mpv_, load);
  if (status < 0) {
    error = std::string("mpv does not load the clip: ") + mpv_error_string(status);
    return false;
  }
  return true;
}

MpvPlayer::~MpvPlayer() {
  // Before the core, and with the GL context still current.
  if (renderContext_ != nullptr) mpv_render_context_free(renderContext_);
  if (mpv_ != nullptr) mpv_terminate_destroy(mpv_);
}

// mpv calls it from its own threads, for events and for frames alike.
void MpvPlayer::wake(void* player) {
  auto* self = static_cast<MpvPlayer*>(player);
  const std::lock_guard lock(self->mutex_);
  self->awake_ = true;
  self->woken_.notify_all();
}

void MpvPlayer::takeEvents(std::string& log) {
  for (mpv_event* event = mpv_wait_event(mpv_, 0); event->event_id != MPV_EVENT_NONE;
       event = mpv_wait_event(mpv_, 0)) {
    if (event->event_id == MPV_EVENT_LOG_MESSAGE) {
      const auto* message = static_cast<const mpv_event_log_message*>(event->data);
      log += std::string(message->prefix) + ": " + message->text;
    } else if (event->event_id == MPV_EVENT_END_FILE) {
      ended_ = true;
    }
  }
}

bool MpvPlayer::waitForFrame(std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + kFrameTimeout;
  std::string log;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!woken_.wait_until(lock, deadline, [this] { return awake_; })) break;
      awake_ = false;
    }
    takeEvents(log);
    if (ended_) {
      error = "mpv ended the clip. " + log;
      return false;
    }
    if ((mpv_render_context_update(renderContext_) & MPV_RENDER_UPDATE_FRAME) == 0) continue;
    // A redraw of the frame shown (the pause and the step cause some) is no
    // new frame: it is let go unrendered, and the wait goes on.
    mpv_render_frame_info next{};
    mpv_render_param info{MPV_RENDER_PARAM_NEXT_FRAME_INFO, &next};
    if (mpv_render_context_get_info(renderContext_, info) < 0) break;
    if ((next.flags & MPV_RENDER_FRAME_INFO_REDRAW) == 0) return true;
    int skip = 1;
    mpv_render_param skipped[] = {{MPV_RENDER_PARAM_SKIP_RENDERING, &skip},
                                  {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context_render(renderContext_, skipped);
  }
  error = "no frame from mpv. " + log;
  return false;
}

void MpvPlayer::step() {
  const char* command[] = {"frame-step", nullptr};
  mpv_command(mpv_, command);
}

bool MpvPlayer::render(void* pixels, std::size_t bytesPerRow, int width, int height) {
  if (api_ != Api::Software) return false;
  int size[2] = {width, height};
  // mpv's documented formats of four bytes (bgr0 and the like) leave the
  // fourth one undefined; "bgra", which mpv 0.35 takes as well, writes 255 there.
  char format[] = "bgra";
  mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                               {MPV_RENDER_PARAM_SW_FORMAT, format},
                               {MPV_RENDER_PARAM_SW_STRIDE, &bytesPerRow},
                               {MPV_RENDER_PARAM_SW_POINTER, pixels},
                               {MPV_RENDER_PARAM_INVALID, nullptr}};
  return mpv_render_context_render(renderContext_, params) >= 0;
}

bool MpvPlayer::render(const MTLTexture* texture) {
  LunvarisTexturePixels pixels;
  // mpv only writes, but a read-only lock's writes would not reach the image in copy mode.
  if (LunvarisTextureLockPixels(texture, 0, &pixels) == 0) return false;
  const bool rendered = render(pixels.baseAddress, pixels.bytesPerRow, static_cast<int>(pixels.width),
                               static_cast<int>(pixels.height));
  return LunvarisTextureUnlockPixels(texture, 0) == 1 && rendered;
}

bool MpvPlayer::render(unsigned framebuffer, int width, int height) {
  if (api_ != Api::OpenGL) return false;
  mpv_opengl_fbo target{static_cast<int>(framebuffer), width, height, kGlRgba8};
  // mpv puts the picture's top in a framebuffer's row 0 unless told to flip.
  int flip = 0;
  mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                               {MPV_RENDER_PARAM_FLIP_Y, &flip},
                               {MPV_RENDER_PARAM_INVALID, nullptr}};
  return mpv_render_context_render(renderContext_, params) >= 0;
}
