#pragma once

// Lossless video from a texture's pixels, with FFmpeg's libraries: encoders
// that take B, G, R, A (ffv1, ffvhuff) are handed the pixel buffer's own rows,
// with no read-back to R, G, B, A and no conversion back.

// FFmpeg's headers need <cstdint> first in C++ (for UINT64_C).
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "LunvarisTexture/platform/TexturePixels.h"
#include "examples/FFmpegRefs.h"

/// An encoder of B, G, R, A frames of one size, on the calling thread alone.
class LosslessEncoder {
 public:
  /// Null, with the reason in `error`, where FFmpeg has no such encoder or it
  /// refuses the size.
  static std::unique_ptr<LosslessEncoder> open(const char* codecName, int width, int height,
                                               const AVRational& frameRate, std::string& error);
  ~LosslessEncoder();
  LosslessEncoder(const LosslessEncoder&) = delete;
  LosslessEncoder& operator=(const LosslessEncoder&) = delete;

  /// Encodes `frame` (null: the end of the stream) and hands every packet it
  /// gives to `sink`, which returns false to stop. When it returns true the
  /// encoder no longer holds `frame`: the codecs it is made for keep no frame
  /// back.
  bool encode(AVFrame* frame, const std::function<bool(AVPacket&)>& sink, std::string& error);
  const AVCodecContext& context() const { return *context_; }

 private:
  explicit LosslessEncoder(AVCodecContext* context);
  AVCodecContext* context_;
  AVPacket* packet_;
};

/// A Matroska file of one lossless video stream.
class LosslessVideoFile {
 public:
  static std::unique_ptr<LosslessVideoFile> create(const std::filesystem::path& path, const char* codecName,
                                                   int width, int height, std::string& error);
  ~LosslessVideoFile();
  LosslessVideoFile(const LosslessVideoFile&) = delete;
  LosslessVideoFile& operator=(const LosslessVideoFile&) = delete;

  /// The next frame, straight from the pixels of `texture`.
  bool write(const MTLTexture* texture, std::string& error);
  /// Drains the encoder and ends the file; the file is whole only after it.
  bool finish(std::string& error);

 private:
  LosslessVideoFile(std::unique_ptr<LosslessEncoder> encoder, AVFormatContext* format);
  bool writePacket(AVPacket& packet);
  std::unique_ptr<LosslessEncoder> encoder_;
  AVFormatContext* format_;
  std::int64_t frames_ = 0;
  bool finished_ = false;
};
