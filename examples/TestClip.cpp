/*
 * Encodes the pictures of TestClip::pixel into an FFV1 stream in a Matroska file. write() sets up
 * the muxer, the encoder and the file in that order, then refills one BGR0 frame per picture,
 * sends it to the encoder and passes the finished packets to the muxer. FFmpeg's objects sit in
 * unique_ptrs whose deleters release them on an early return, and a failure reaches the caller as
 * text in `error`.
 */
#include "examples/TestClip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>

namespace {

struct OutputCloser {
  // pb is still null if write() leaves before avio_open. Otherwise it is closed first, because
  // avformat_free_context does not close the file.
  void operator()(AVFormatContext* output) const {
    if (output->pb != nullptr) avio_closep(&output->pb);
    avformat_free_context(output);
  }
};
struct EncoderFreer {
  void operator()(AVCodecContext* encoder) const { avcodec_free_context(&encoder); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

std::string describe(const char* step, int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return std::string(step) + ": " + text;
}

}  // namespace

bool TestClip::write(const std::filesystem::path& path, int width, int height, int frames,
                     std::string& error) {
  AVFormatContext* made = nullptr;
  int status = avformat_alloc_output_context2(&made, nullptr, "matroska", path.c_str());
  if (status < 0) {
    error = describe("no Matroska muxer", status);
    return false;
  }
  const std::unique_ptr<AVFormatContext, OutputCloser> output(made);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
  if (codec == nullptr) {
    error = "FFmpeg has no FFV1 encoder";
    return false;
  }
  const std::unique_ptr<AVCodecContext, EncoderFreer> encoder(avcodec_alloc_context3(codec));
  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  const std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  const std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!encoder || stream == nullptr || !frame || !packet) {
    error = "out of memory";
    return false;
  }
  encoder->width = width;
  encoder->height = height;
  // B, G, R and a byte that means nothing, in that order in memory.
  encoder->pix_fmt = AV_PIX_FMT_BGR0;
  encoder->time_base = {1, kFramesPerSecond};
  encoder->framerate = {kFramesPerSecond, 1};
  // Must be set before avcodec_open2, since the encoder decides there where its header data goes.
  if ((output->oformat->flags & AVFMT_GLOBALHEADER) != 0) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if ((status = avcodec_open2(encoder.get(), codec, nullptr)) < 0 ||
      (status = avcodec_parameters_from_context(stream->codecpar, encoder.get())) < 0) {
    error = describe("the FFV1 encoder does not start", status);
    return false;
  }
  stream->time_base = encoder->time_base;
  if ((status = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0 ||
      (status = avformat_write_header(output.get(), nullptr)) < 0) {
    error = describe("cannot write the clip", status);
    return false;
  }
  frame->format = encoder->pix_fmt;
  frame->width = width;
  frame->height = height;
  if ((status = av_frame_get_buffer(frame.get(), 0)) < 0) {
    error = describe("no frame", status);
    return false;
  }
  // Sends `input` (null: the end) and writes every packet the encoder has ready.
  const auto encode = [&](const AVFrame* input) {
    int result = avcodec_send_frame(encoder.get(), input);
    while (result >= 0) {
      result = avcodec_receive_packet(encoder.get(), packet.get());
      // EAGAIN means the encoder wants more input, EOF that it is drained after the null frame;
      // both end this call normally.
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return 0;
      if (result < 0) break;
      // Writing the header may change the stream's time base: if it is now milliseconds, pts 3 in
      // twenty-fifths becomes 120.
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // Takes over the packet's reference and leaves the packet blank for the next round.
      result = av_interleaved_write_frame(output.get(), packet.get());
    }
    return result;
  };
  for (int index = 0; index < frames && status >= 0; ++index) {
    // The encoder may still hold the last picture's buffer; the frame then gets another before it
    // is overwritten.
    status = av_frame_make_writable(frame.get());
    if (status < 0) break;
    for (int y = 0; y < height; ++y) {
      // linesize may exceed width * 4 because of padding, so rows are found by it.
      std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
      for (int x = 0; x < width; ++x) {
        const auto rgba = pixel(x, y, index, width, height);
        row[x * 4] = rgba[2];
        row[x * 4 + 1] = rgba[1];
        row[x * 4 + 2] = rgba[0];
        row[x * 4 + 3] = 0;
      }
    }
    frame->pts = index;
    status = encode(frame.get());
  }
  // Drains packets the encoder held back; they must be written before the trailer.
  if (status >= 0) status = encode(nullptr);
  if (status >= 0) status = av_write_trailer(output.get());
  if (status < 0) {
    error = describe("cannot encode the clip", status);
    return false;
  }
  return true;
}
