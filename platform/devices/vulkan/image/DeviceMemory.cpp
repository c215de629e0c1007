#include "platform/devices/vulkan/image/DeviceMemory.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "platform/devices/vulkan/device/DeviceUse.h"
#include "platform/devices/vulkan/image/TextureImage.h"
#include "platform/memory/DescriptorBudget.h"
#include "platform/memory/MemoryLimits.h"

namespace lunvaris::platform::vulkan {
namespace {

// The bytes of the memory that may hold what the driver wrote: [from, to).
struct Span {
  std::size_t from;
  std::size_t to;
};

// Asked before the reservation, whose pages would read as data on some file
// systems. A memory file (it has seals: a memfd or shmem) reads zero in its
// holes, so only memory over its data can hold anything. Where the memory
// starts in the file is the driver's choice (lavapipe keeps a header of its own
// in the first page), so a range of data counts wherever in the memory any
// start could put it. Any other descriptor, or an error, counts all of it. The
// seeks move only the descriptor's offset; a memory file's users map it.
Span writtenPart(int fd, off_t fileSize, std::size_t size) noexcept {
  const Span all{0, size};
  const auto memoryBytes = static_cast<off_t>(size);
  if (fcntl(fd, F_GET_SEALS) < 0 || fileSize < memoryBytes) return all;
  const off_t latestStart = fileSize - memoryBytes;
  Span written{size, 0};
  for (off_t at = 0; at < fileSize;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) return errno == ENXIO ? written : all;
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return all;
    written.from = std::min(written.from, static_cast<std::size_t>(std::max<off_t>(0, data - latestStart)));
    written.to = std::max(written.to, static_cast<std::size_t>(std::min(memoryBytes, hole)));
    at = hole;
  }
  return written;
}

// Reserves all of the memory's pages now, as a memory file's are: a driver
// whose memory is a file of its own (lavapipe's is a memory file) would
// otherwise grant it and fail only at a later write, with SIGBUS or the OOM
// killer. The whole file is reserved: the driver may keep more in it than the
// memory. Memory that is no such file holds pages the driver allocated with
// it. Then what the driver may have written is cleared: Vulkan leaves new
// memory undefined, and pixel memory starts zero.
bool reserveAndClear(int fd, std::uint8_t* bytes, std::size_t size) noexcept {
  struct stat file {};
  if (fstat(fd, &file) != 0) return false;
  const Span written = writtenPart(fd, file.st_size, size);
  for (;;) {
    // A signal stops a long reservation (and undoes it); it starts again.
    if (fallocate(fd, 0, 0, file.st_size) == 0) break;
    if (errno == EOPNOTSUPP || errno == ENODEV || errno == ESPIPE) break;
    if (errno != EINTR) return false;
  }
  if (written.from < written.to) std::memset(bytes + written.from, 0, written.to - written.from);
  return true;
}

}  // namespace

DeviceMemory::DeviceMemory(std::shared_ptr<SharedQueue> queue, VkDeviceMemory memory,
                           std::uint32_t memoryType, std::uint8_t* bytes, std::size_t size) noexcept
    : PixelMemory(bytes, size, OwnedByDevice{}),
      queue_(std::move(queue)),
      memory_(memory),
      memoryType_(memoryType) {}

DeviceMemory::~DeviceMemory() {
  // In a child process the memory is the parent's, and so is the driver;
  // once the process has begun to end the device, the driver is left alone.
  const Device& device = queue_->device();
  const DeviceUse use;
  if (!use || !device.ownedByThisProcess()) return;
  // Every image over the memory has gone: each holds the memory while it lives.
  device.vk().vkUnmapMemory(device.handle(), memory_);
  device.vk().vkFreeMemory(device.handle(), memory_, nullptr);
  device.memoryCount().giveBack();
}

std::shared_ptr<DeviceMemory> DeviceMemory::make(std::shared_ptr<SharedQueue> queue, VkFormat format,
                                                 std::uint32_t width, std::uint32_t height,
                                                 VkDeviceSize& rowPitch) noexcept {
  const Device& device = queue->device();
  VkDeviceSize bytes = 0;
  std::uint32_t typeBits = 0;
  {
    // The layout of an image of this size, which the memory is made for.
    TextureImage probe(queue);
    if (probe.create(format, width, height, TextureMode::Linear, TextureImage::CpuMemory::DeviceOwned) !=
            kCVReturnSuccess ||
        probe.rowPitch() % kPixelRowAlignment != 0) {
      return nullptr;
    }
    rowPitch = probe.rowPitch();
    const VkDeviceSize page = pageSize();
    // Every row whole, the last one's padding too: a CPU renderer may write it.
    bytes = (std::max(probe.requiredBytes(), rowPitch * height) + page - 1) / page * page;
    typeBits = probe.memoryTypeBits();
  }
  std::uint32_t type = 0;
  if (!device.exportableMemoryType(typeBits, bytes, type)) return nullptr;
  // Held until the pages are reserved, so that the next creator's check sees
  // them; the device's count of allocations is the library's to keep too. A
  // driver may keep a descriptor open for the allocation while it lives
  // (lavapipe does), and the export that clears it takes one more for a moment:
  // it is made only while the host's reserve of descriptors stays free, else
  // the buffer gets a memory file, which holds none once mapped.
  const MemoryGrant grant(bytes);
  if (!grant.granted() || !descriptorsToSpare(2) || !holdMappingReserve() || !device.memoryCount().take())
    return nullptr;

  const VulkanFunctions& vk = device.vk();
  const VkExportMemoryAllocateInfo exportInfo{
      .sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO,
      .handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT,
  };
  const VkMemoryAllocateInfo allocation{
      .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
      .pNext = &exportInfo,
      .allocationSize = bytes,
      .memoryTypeIndex = type,
  };
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (vk.vkAllocateMemory(device.handle(), &allocation, nullptr, &memory) != VK_SUCCESS) {
    device.memoryCount().giveBack();
    return nullptr;
  }
  void* mapped = nullptr;
  if (vk.vkMapMemory(device.handle(), memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
    vk.vkFreeMemory(device.handle(), memory, nullptr);
    device.memoryCount().giveBack();
    return nullptr;
  }
  auto* made =
      new (std::nothrow) DeviceMemory(queue, memory, type, static_cast<std::uint8_t*>(mapped), bytes);
  if (made == nullptr) {
    vk.vkUnmapMemory(device.handle(), memory);
    vk.vkFreeMemory(device.handle(), memory, nullptr);
    device.memoryCount().giveBack();
    return nullptr;
  }
  std::shared_ptr<DeviceMemory> shared;
  try {
    shared = std::shared_ptr<DeviceMemory>(made);
  } catch (const std::bad_alloc&) {
    // shared_ptr has deleted it, which freed the memory.
    return nullptr;
  }
  const int fd = shared->exportFd();
  // The CPU's view starts at a page, as a memory file's mapping does.
  const bool usable = fd >= 0 && reinterpret_cast<std::uintptr_t>(mapped) % pageSize() == 0 &&
                      reserveAndClear(fd, shared->bytes(), bytes);
  if (fd >= 0) close(fd);
  return usable ? shared : nullptr;
}

const DeviceMemory* DeviceMemory::of(const PixelMemory& memory, const Device& device) noexcept {
  const auto* own = dynamic_cast<const DeviceMemory*>(&memory);
  return own != nullptr && &own->device() == &device ? own : nullptr;
}

int DeviceMemory::exportFd() const noexcept {
  const VkMemoryGetFdInfoKHR info{
      .sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR,
      .memory = memory_,
      .handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT,
  };
  int fd = -1;
  const DeviceUse use;
  if (!use || device().vk().vkGetMemoryFdKHR(device().handle(), &info, &fd) != VK_SUCCESS) return -1;
  // Drivers need not make it close-on-exec; a child the host starts must not inherit it.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace lunvaris::platform::vulkan
