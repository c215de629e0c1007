#pragma once

// FFmpeg 5.1's Vulkan frames on the library's shared device: FFmpeg's device
// context made from the process's device description alone, and a texture's
// image wrapped as an AV_PIX_FMT_VULKAN frame that av_hwframe_transfer_data
// and the Vulkan filters (scale_vulkan) take, inside accesses handed over with
// the layout. FFmpeg 5.1 takes no queue lock callbacks: every FFmpeg call that
// submits or waits for the device (av_hwframe_ctx_init,
// av_hwframe_transfer_data, filtering a frame, avfilter_graph_config, freeing a
// graph, a frames context or its frames) runs under a QueueHold.

// FFmpeg's headers need <cstdint> first in C++ (for UINT64_C).
#include <cstdint>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vulkan.h>
}

#include <string>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "examples/FFmpegRefs.h"

/// The shared queue's lock, held for a scope; recursive, as the library's is.
class QueueHold {
 public:
  explicit QueueHold(const LunvarisVulkanDevice& device) : device_(device) {
    device.lockQueue(device.queueLock);
  }
  ~QueueHold() { device_.unlockQueue(device_.queueLock); }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;

 private:
  const LunvarisVulkanDevice& device_;
};

/// FFmpeg's device context over the process's device, its one queue for
/// transfers, compute and graphics; null, with the reason in `error`, where
/// the queue's family lacks what FFmpeg needs or FFmpeg refuses the device.
BufferRef importDevice(const LunvarisVulkanDevice& device, std::string& error);

/// A frames context of the image's size, B, G, R, A, with its usage, for the
/// wrapped frame; null with the reason in `error`. Call it under a QueueHold.
BufferRef makeFrames(AVBufferRef* device, const LunvarisVulkanImage& image, std::string& error);

/// The texture's image as a Vulkan frame of `frames`, for FFmpeg's calls
/// between beginFFmpegAccess and endFFmpegAccess. FFmpeg may keep references
/// after a call returns (a filter keeps its input until its next frame): end
/// the graph before the target.
FrameRef wrapImage(AVBufferRef* frames, const LunvarisVulkanImage& image);

/// An access of the image by FFmpeg. The beginning tells the wrapped frame the
/// layout the image is in and the value of its semaphore that FFmpeg's first
/// submission waits for (FFmpeg then signals the next values itself); the end,
/// after FFmpeg's calls, tells the library where FFmpeg left the image and the
/// last value it signalled: the library moves the image back, makes FFmpeg's
/// writes visible to the host, and the next CPU access waits for that only.
VkResult beginFFmpegAccess(const LunvarisVulkanImage& image, AVFrame& wrapped);
VkResult endFFmpegAccess(const LunvarisVulkanImage& image, const AVFrame& wrapped);
