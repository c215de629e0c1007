/*
 * Builds an FFmpeg filter graph between a buffer source and a buffer sink and passes frames
 * through it. The source gets the hardware frames context before the filter text is parsed and
 * linked between the two ends, and configuration comes last. Filtering then pushes one frame into
 * the source and pulls one from the sink, both owned by the graph.
 */
#include "examples/FilterGraph.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
}

#include <cstdio>

namespace {

std::string errorText(const char* what, int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return std::string(what) + ": " + text;
}

}  // namespace

std::unique_ptr<FilterGraph> FilterGraph::make(AVBufferRef* frames, int width, int height,
                                               const char* filters, std::string& error) {
  // An early return destroys this object, and its destructor frees the graph with the filters made
  // so far.
  std::unique_ptr<FilterGraph> made(new FilterGraph);
  made->graph_ = avfilter_graph_alloc();
  if (made->graph_ == nullptr) {
    error = "avfilter_graph_alloc failed";
    return nullptr;
  }
  char arguments[96];
  std::snprintf(arguments, sizeof arguments, "video_size=%dx%d:pix_fmt=%d:time_base=1/60", width, height,
                reinterpret_cast<AVHWFramesContext*>(frames->data)->format);
  if (const int status = avfilter_graph_create_filter(&made->source_, avfilter_get_by_name("buffer"), "in",
                                                      arguments, nullptr, made->graph_);
      status < 0) {
    error = errorText("the graph's input", status);
    return nullptr;
  }
  AVBufferSrcParameters* parameters = av_buffersrc_parameters_alloc();
  if (parameters == nullptr) {
    error = "av_buffersrc_parameters_alloc failed";
    return nullptr;
  }
  parameters->hw_frames_ctx = frames;  // referenced by the input
  const int set = av_buffersrc_parameters_set(made->source_, parameters);
  // Frees the struct alone: the caller's reference in frames stays untouched.
  av_free(parameters);
  if (set < 0) {
    error = errorText("av_buffersrc_parameters_set", set);
    return nullptr;
  }
  if (const int status = avfilter_graph_create_filter(&made->sink_, avfilter_get_by_name("buffersink"), "out",
                                                      nullptr, nullptr, made->graph_);
      status < 0) {
    error = errorText("the graph's output", status);
    return nullptr;
  }
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  int status = AVERROR(ENOMEM);
  if (outputs != nullptr && inputs != nullptr) {
    // The lists are named from outside the parsed text: the source's output feeds its open input
    // "in", and its open output "out" feeds the sink.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = made->source_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = made->sink_;
    status = avfilter_graph_parse_ptr(made->graph_, filters, &inputs, &outputs, nullptr);
  }
  // The parser leaves in the lists what it did not link, so they are freed on success and failure
  // alike.
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (status < 0) {
    error = errorText(filters, status);
    return nullptr;
  }
  if (const int configured = avfilter_graph_config(made->graph_, nullptr); configured < 0) {
    error = errorText("avfilter_graph_config", configured);
    return nullptr;
  }
  return made;
}

FilterGraph::~FilterGraph() { avfilter_graph_free(&graph_); }

FrameRef FilterGraph::filter(const AVFrame& input, std::string& error) {
  // The source takes over the reference it is given and resets that frame, so it gets a clone and
  // the caller's input stays intact.
  FrameRef in(av_frame_clone(&input));
  FrameRef out(av_frame_alloc());
  if (!in || !out) {
    error = "no memory for the frames";
    return nullptr;
  }
  if (const int status = av_buffersrc_add_frame(source_, in.get()); status < 0) {
    error = errorText("av_buffersrc_add_frame", status);
    return nullptr;
  }
  // One pull per push: filters that need more input before giving a frame end here with EAGAIN,
  // reported as an error.
  if (const int status = av_buffersink_get_frame(sink_, out.get()); status < 0) {
    error = errorText("av_buffersink_get_frame", status);
    return nullptr;
  }
  return out;
}
