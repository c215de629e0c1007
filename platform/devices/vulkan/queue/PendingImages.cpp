/*
 * Splices images into and out of a doubly linked list; it takes no lock, so callers hold the
 * queue's.
 */
#include "platform/devices/vulkan/queue/PendingImages.h"

#include "platform/devices/vulkan/queue/ImageWork.h"

namespace lunvaris::platform::vulkan {

void PendingImages::add(ImageWork& image) noexcept {
  Place& place = image.pendingPlace();
  // A move and then an upload may both ask; relinking would overwrite the image's links.
  if (place.listed_) return;
  place.listed_ = true;
  place.previous_ = last_;
  place.next_ = nullptr;
  (last_ != nullptr ? last_->pendingPlace().next_ : first_) = &image;
  last_ = &image;
}

void PendingImages::remove(ImageWork& image) noexcept {
  Place& place = image.pendingPlace();
  if (!place.listed_) return;
  // The image's own links stay stale until add rewrites both.
  place.listed_ = false;
  (place.previous_ != nullptr ? place.previous_->pendingPlace().next_ : first_) = place.next_;
  (place.next_ != nullptr ? place.next_->pendingPlace().previous_ : last_) = place.previous_;
}

ImageWork* PendingImages::next(ImageWork& image) noexcept { return image.pendingPlace().next_; }

}  // namespace lunvaris::platform::vulkan
