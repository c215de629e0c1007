#pragma once

// FFmpeg 5.1's Vulkan frames on the library's shared device: FFmpeg's device
// context made from the image handle alone, and the texture's image wrapped as
// an AV_PIX_FMT_VULKAN frame that av_hwframe_transfer_data and the Vulkan
// filters (scale_vulkan) take. FFmpeg 5.1 takes no queue lock callbacks: every
// FFmpeg call that submits or waits for the device (av_hwframe_ctx_init,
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
  explicit QueueHold(const LunvarisVulkanImage& image) : image_(image) { image.lockQueue(image.queueLock); }
  ~QueueHold() { image_.unlockQueue(image_.queueLock); }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;

 private:
  const LunvarisVulkanImage& image_;
};

/// FFmpeg's device context over the shared device, its one queue for
/// transfers, compute and graphics; null, with the reason in `error`, where
/// the queue's family lacks what FFmpeg needs or FFmpeg refuses the device.
BufferRef importDevice(const LunvarisVulkanImage& image, std::string& error);

/// A frames context of the image's size, B, G, R, A, with its usage, for the
/// wrapped frame; null with the reason in `error`. Call it under a QueueHold.
BufferRef makeFrames(AVBufferRef* device, const LunvarisVulkanImage& image, std::string& error);

/// The texture's image as a Vulkan frame of `frames`. FFmpeg may keep
/// references after a call returns (a filter keeps its input until its next
/// frame): end the graph before the target.
FrameRef wrapImage(AVBufferRef* frames, const LunvarisVulkanImage& image);

/// What FFmpeg leaves undone after its calls on the wrapped frame: it leaves
/// the image in a layout of its choice and makes its writes visible only to
/// its own later work. One submission of the host's, under the same hold as
/// FFmpeg's calls, moves the image back to the handle's layout, makes the
/// writes visible to the host and signals the image's semaphore above the
/// values FFmpeg signalled, so that a CPU access waits for that only.
class HandBack {
 public:
  explicit HandBack(const LunvarisVulkanImage& image);
  ~HandBack();
  HandBack(const HandBack&) = delete;
  HandBack& operator=(const HandBack&) = delete;

  /// Under the hold of FFmpeg's calls; false when the device refused.
  bool after(AVFrame& wrapped);

 private:
  const LunvarisVulkanImage& image_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence done_ = VK_NULL_HANDLE;
  bool submitted_ = false;
};
