#pragma once

// The images with a layout move or an upload still to submit, in the order
// they asked. The list is threaded through the images, so that joining and
// leaving it take constant time and never fail.

namespace lunvaris::platform::vulkan {

class ImageWork;

class PendingImages {
 public:
  /// An image's place in the list, kept in the image; only the list changes it.
  class Place {
    friend class PendingImages;
    bool listed_ = false;
    ImageWork* previous_ = nullptr;
    ImageWork* next_ = nullptr;
  };

  /// Adds the image at the end, unless it is listed already.
  void add(ImageWork& image) noexcept;
  /// Takes the image out, if it is listed.
  void remove(ImageWork& image) noexcept;
  ImageWork* first() const noexcept { return first_; }
  static ImageWork* next(ImageWork& image) noexcept;

 private:
  ImageWork* first_ = nullptr;
  ImageWork* last_ = nullptr;
};

}  // namespace lunvaris::platform::vulkan
