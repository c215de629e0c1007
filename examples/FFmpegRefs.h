#pragma once

// Holders of FFmpeg's counted objects: each owns one reference, let go with
// FFmpeg's own call.

// FFmpeg's headers need <cstdint> first in C++ (for UINT64_C).
#include <cstdint>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <memory>

struct BufferUnref {
  void operator()(AVBufferRef* buffer) const noexcept { av_buffer_unref(&buffer); }
};
using BufferRef = std::unique_ptr<AVBufferRef, BufferUnref>;

struct FrameFree {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using FrameRef = std::unique_ptr<AVFrame, FrameFree>;
