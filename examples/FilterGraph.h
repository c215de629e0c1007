#pragma once

// An avfilter graph with one input of hardware frames and one output, such
// as "scale_vulkan=w=640:h=480,hwdownload,format=bgra". On the shared device
// its configuration and its end wait for the device, and filtering a frame
// submits: the caller holds the queue lock around each (FFmpeg 5.1 takes no
// lock callbacks).

// FFmpeg's headers need <cstdint> first in C++ (for UINT64_C).
#include <cstdint>

extern "C" {
#include <libavfilter/avfilter.h>
}

#include <memory>
#include <string>

#include "examples/FFmpegRefs.h"

class FilterGraph {
 public:
  /// A graph from frames of `frames` (width x height) through `filters`;
  /// null, with the reason in `error`, where FFmpeg refuses it.
  static std::unique_ptr<FilterGraph> make(AVBufferRef* frames, int width, int height, const char* filters,
                                           std::string& error);
  ~FilterGraph();
  FilterGraph(const FilterGraph&) = delete;
  FilterGraph& operator=(const FilterGraph&) = delete;

  /// `input` through the graph: the graph's one output frame, or null with the
  /// reason in `error`. The graph may keep a reference to `input` until its
  /// next frame or its end.
  FrameRef filter(const AVFrame& input, std::string& error);

 private:
  FilterGraph() = default;
  AVFilterGraph* graph_ = nullptr;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
};
