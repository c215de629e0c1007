/*
 * Encodes BGRA frames with a named FFmpeg encoder and stores the packets as a one-stream Matroska
 * file. A texture's pixels are wrapped as a frame and numbered, the encoder hands each finished
 * packet to a callback, and the callback rescales its times and passes it to the muxer. After the
 * last write, finish has to be called: it drains the encoder and writes the trailer, which the
 * destructor does not do.
 */
#include "examples/LosslessVideo.h"

#include <utility>

#include "examples/TexturePixelsFrame.h"

namespace {

std::string errorText(const char* what, int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return std::string(what) + ": " + text;
}

constexpr AVRational kFrameRate{60, 1};

}  // namespace

std::unique_ptr<LosslessEncoder> LosslessEncoder::open(const char* codecName, int width, int height,
                                                       const AVRational& frameRate, std::string& error) {
  const AVCodec* codec = avcodec_find_encoder_by_name(codecName);
  if (codec == nullptr) {
    error = std::string("FFmpeg has no encoder ") + codecName;
    return nullptr;
  }
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) {
    error = "avcodec_alloc_context3 failed";
    return nullptr;
  }
  // The encoder owns the context from here, so the early returns below free it. packet_ is null
  // until allocated, which av_packet_free accepts.
  std::unique_ptr<LosslessEncoder> encoder(new LosslessEncoder(context));
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_BGRA;
  context->time_base = av_inv_q(frameRate);
  context->framerate = frameRate;
  // One thread: the frame is the caller's again when encode returns.
  context->thread_count = 1;
  if (const int status = avcodec_open2(context, codec, nullptr); status < 0) {
    error = errorText("avcodec_open2", status);
    return nullptr;
  }
  encoder->packet_ = av_packet_alloc();
  if (encoder->packet_ == nullptr) {
    error = "av_packet_alloc failed";
    return nullptr;
  }
  return encoder;
}

LosslessEncoder::LosslessEncoder(AVCodecContext* context) : context_(context), packet_(nullptr) {}

LosslessEncoder::~LosslessEncoder() {
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

// Sends one frame and passes on whatever packets are ready, which may be none. A null frame starts
// draining, after which the encoder accepts no more frames.
bool LosslessEncoder::encode(AVFrame* frame, const std::function<bool(AVPacket&)>& sink, std::string& error) {
  if (const int status = avcodec_send_frame(context_, frame); status < 0) {
    error = errorText("avcodec_send_frame", status);
    return false;
  }
  for (;;) {
    const int status = avcodec_receive_packet(context_, packet_);
    // EAGAIN means the encoder wants another frame first, EOF that it is fully drained; both end
    // the call successfully.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) {
      error = errorText("avcodec_receive_packet", status);
      return false;
    }
    const bool kept = sink(*packet_);
    // The packet is reused, so its data is dropped after each call, even when the sink failed. A
    // sink that needs the data longer must take its own reference.
    av_packet_unref(packet_);
    if (!kept) {
      error = "the packet could not be written";
      return false;
    }
  }
}

std::unique_ptr<LosslessVideoFile> LosslessVideoFile::create(const std::filesystem::path& path,
                                                             const char* codecName, int width, int height,
                                                             std::string& error) {
  auto encoder = LosslessEncoder::open(codecName, width, height, kFrameRate, error);
  if (!encoder) return nullptr;
  AVFormatContext* format = nullptr;
  // The format is named outright, so the path's extension does not choose it.
  if (const int status = avformat_alloc_output_context2(&format, nullptr, "matroska", path.c_str());
      status < 0) {
    error = errorText("avformat_alloc_output_context2", status);
    return nullptr;
  }
  std::unique_ptr<LosslessVideoFile> file(new LosslessVideoFile(std::move(encoder), format));
  AVStream* stream = avformat_new_stream(format, nullptr);
  if (stream == nullptr) {
    error = "avformat_new_stream failed";
    return nullptr;
  }
  // Only a request: avformat_write_header may replace it, which is why writePacket rescales.
  stream->time_base = file->encoder_->context().time_base;
  // Copied from the opened encoder, because opening can fill in data the header needs.
  if (const int status = avcodec_parameters_from_context(stream->codecpar, &file->encoder_->context());
      status < 0) {
    error = errorText("avcodec_parameters_from_context", status);
    return nullptr;
  }
  if (const int status = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE); status < 0) {
    error = errorText("avio_open", status);
    return nullptr;
  }
  if (const int status = avformat_write_header(format, nullptr); status < 0) {
    error = errorText("avformat_write_header", status);
    return nullptr;
  }
  return file;
}

LosslessVideoFile::LosslessVideoFile(std::unique_ptr<LosslessEncoder> encoder, AVFormatContext* format)
    : encoder_(std::move(encoder)), format_(format) {}

// avio_closep accepts a null pb, as left when create fails before avio_open. It comes first
// because pb lives in the format context.
LosslessVideoFile::~LosslessVideoFile() {
  avio_closep(&format_->pb);
  avformat_free_context(format_);
}

bool LosslessVideoFile::writePacket(AVPacket& packet) {
  packet.stream_index = 0;
  // With a stream time base of 1/1000, for example, pts 90 at 1/60 becomes 1500.
  av_packet_rescale_ts(&packet, encoder_->context().time_base, format_->streams[0]->time_base);
  return av_interleaved_write_frame(format_, &packet) >= 0;
}

bool LosslessVideoFile::write(const MTLTexture* texture, std::string& error) {
  const FrameRef frame = texturePixelsFrame(texture, LUNVARIS_TEXTURE_PIXELS_READ_ONLY);
  if (!frame) {
    error = "the texture's pixels could not be locked";
    return false;
  }
  // A texture that cannot be locked uses up no number, so it leaves no gap in the times.
  frame->pts = frames_++;
  return encoder_->encode(
      frame.get(), [this](AVPacket& packet) { return writePacket(packet); }, error);
}

bool LosslessVideoFile::finish(std::string& error) {
  if (finished_) return true;
  // Set before the work, so the drain and the trailer are attempted once; later calls return true
  // whatever the first one gave.
  finished_ = true;
  if (!encoder_->encode(
          nullptr, [this](AVPacket& packet) { return writePacket(packet); }, error))
    return false;
  if (const int status = av_write_trailer(format_); status < 0) {
    error = errorText("av_write_trailer", status);
    return false;
  }
  return true;
}
