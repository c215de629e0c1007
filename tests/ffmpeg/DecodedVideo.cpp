/*
 * Decodes the best video stream of a file into tightly packed B, G, R, A frames held in memory.
 * decodeVideo opens the container and the decoder, records the size and codec, then feeds packets
 * one by one, and takeFrames empties the decoder after each packet and once more after the flush.
 * The FFmpeg objects sit in unique_ptrs, so every early return frees them. A failure midway leaves
 * the frames decoded so far in `video`.
 */
#include "tests/ffmpeg/DecodedVideo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <memory>

namespace {

// FFmpeg's free functions take the address of a pointer and null it; here that is the deleter's
// own parameter, so the unique_ptr's copy is not touched.
struct InputClose {
  void operator()(AVFormatContext* format) const noexcept { avformat_close_input(&format); }
};
struct DecoderFree {
  void operator()(AVCodecContext* decoder) const noexcept { avcodec_free_context(&decoder); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};

std::string errorText(const char* what, int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return std::string(what) + ": " + text;
}

// Takes every frame the decoder has ready; false on an error or a frame that
// is not B, G, R, A of the stream's size.
bool takeFrames(AVCodecContext& decoder, AVFrame& frame, DecodedVideo& video, std::string& error) {
  for (;;) {
    const int status = avcodec_receive_frame(&decoder, &frame);
    // EAGAIN means the decoder wants another packet, AVERROR_EOF that a flushed decoder has given
    // its last frame; neither is a failure.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) {
      error = errorText("avcodec_receive_frame", status);
      return false;
    }
    // Checked before the copy, which reads width * 4 bytes from each of video.height rows of plane
    // 0.
    if (frame.format != AV_PIX_FMT_BGRA || frame.width != video.width || frame.height != video.height) {
      error = "a decoded frame is " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " " +
              av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame.format));
      return false;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(video.width) * 4;
    std::vector<std::uint8_t> pixels(rowBytes * static_cast<std::size_t>(video.height));
    // Copied row by row because linesize may exceed the row's bytes: 203 pixels take 812 bytes,
    // while the decoder may align its rows to more.
    for (int y = 0; y < video.height; ++y)
      std::memcpy(&pixels[rowBytes * static_cast<std::size_t>(y)], frame.data[0] + y * frame.linesize[0],
                  rowBytes);
    video.frames.push_back(std::move(pixels));
    av_frame_unref(&frame);
  }
}

}  // namespace

bool decodeVideo(const std::filesystem::path& path, DecodedVideo& video, std::string& error) {
  AVFormatContext* opened = nullptr;
  if (const int status = avformat_open_input(&opened, path.c_str(), nullptr, nullptr); status < 0) {
    error = errorText("avformat_open_input", status);
    return false;
  }
  // Owned only from here: avformat_open_input frees the context itself when it fails.
  const std::unique_ptr<AVFormatContext, InputClose> format(opened);
  if (const int status = avformat_find_stream_info(format.get(), nullptr); status < 0) {
    error = errorText("avformat_find_stream_info", status);
    return false;
  }
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0) {
    error = errorText("av_find_best_stream", stream);
    return false;
  }
  const std::unique_ptr<AVCodecContext, DecoderFree> decoder(avcodec_alloc_context3(codec));
  const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  const std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!decoder || !packet || !frame ||
      avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar) < 0) {
    error = "the decoder could not be made";
    return false;
  }
  if (const int status = avcodec_open2(decoder.get(), codec, nullptr); status < 0) {
    error = errorText("avcodec_open2", status);
    return false;
  }
  // Set before any packet is sent, since takeFrames holds every frame to this size.
  video.width = decoder->width;
  video.height = decoder->height;
  video.codec = codec->name;
  video.frames.clear();
  for (;;) {
    const int read = av_read_frame(format.get(), packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) {
      error = errorText("av_read_frame", read);
      return false;
    }
    // Packets of other streams are skipped and count as sent.
    const int sent = packet->stream_index == stream ? avcodec_send_packet(decoder.get(), packet.get()) : 0;
    // Released before the result is looked at, so the packet is empty for the next read.
    av_packet_unref(packet.get());
    if (sent < 0) {
      error = errorText("avcodec_send_packet", sent);
      return false;
    }
    if (!takeFrames(*decoder, *frame, video, error)) return false;
  }
  // A null packet starts the flush, which brings out frames the decoder still holds back.
  if (const int status = avcodec_send_packet(decoder.get(), nullptr); status < 0) {
    error = errorText("avcodec_send_packet", status);
    return false;
  }
  return takeFrames(*decoder, *frame, video, error);
}
