#include "platform/devices/vulkan/choice/DriverRoom.h"

#include <cstddef>
#include <cstdlib>

#include "platform/memory/MemoryLimits.h"

namespace lunvaris::platform::vulkan {
namespace {

constexpr std::size_t kDriverAddressSpace = std::size_t{1} << 30;
constexpr std::size_t kDriverMemory = std::size_t{128} << 20;

}  // namespace

bool roomForDriver() noexcept {
  if (!processCanHave(kDriverMemory, kDriverAddressSpace)) return false;
  // lavapipe starts a thread per core (32 on 15 cores: 2.5 GiB of address
  // space); two keep it at 650 MiB. The host's own setting is left alone.
  if (addressSpaceLimited()) setenv("LP_NUM_THREADS", "2", 0);
  return true;
}

}  // namespace lunvaris::platform::vulkan
