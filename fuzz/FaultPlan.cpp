/*
 * Turns fuzz input into at most one creation fault, sets the platform hook that causes it, and
 * names the step where creation must then stop. A caller reads a fault, injects it, runs the
 * operation and calls clearFaults, so that the fault cannot reach a later operation. The fill's
 * fault goes through the same hooks and the same clearing.
 */
#include "fuzz/FaultPlan.h"

#include "platform/testing/PlatformTesting.h"

namespace lunvaris::fuzz {

CreationFault CreationFault::read(FuzzInput& input) {
  // The remainder is 0 to 7, so the cast gives neither None nor Count: byte 10 gives 1 + 2 = 3,
  // BufferEmpty.
  const auto fault = input.flag()
                         ? static_cast<Fault>(1 + input.byte() % (static_cast<int>(Fault::Count) - 1))
                         : Fault::None;
  // Read even when the fault needs no status, so the flag takes its byte either way.
  const CVReturn status = input.flag() ? kCVReturnError : kCVReturnAllocationFailed;
  return CreationFault(fault, status);
}

void CreationFault::inject() const {
  using namespace lunvaris::testing;
  switch (fault_) {
    case Fault::NoDevice:
      setDefaultDeviceAbsentForTesting(true);
      break;
    case Fault::BufferStatus:
      forceStatusForTesting(PlatformCall::CVPixelBufferCreate, status_);
      break;
    case Fault::BufferEmpty:
      forceEmptyResultForTesting(PlatformCall::CVPixelBufferCreate);
      break;
    case Fault::CacheStatus:
      forceStatusForTesting(PlatformCall::CVMetalTextureCacheCreate, status_);
      break;
    case Fault::CacheEmpty:
      forceEmptyResultForTesting(PlatformCall::CVMetalTextureCacheCreate);
      break;
    case Fault::TextureStatus:
      forceStatusForTesting(PlatformCall::CVMetalTextureCacheCreateTextureFromImage, status_);
      break;
    case Fault::TextureEmpty:
      forceEmptyResultForTesting(PlatformCall::CVMetalTextureCacheCreateTextureFromImage);
      break;
    case Fault::NoMetalTexture:
      forceEmptyResultForTesting(PlatformCall::CVMetalTextureGetTexture);
      break;
    default:
      break;
  }
}

Step CreationFault::step() const {
  switch (fault_) {
    case Fault::BufferStatus:
    case Fault::BufferEmpty:
      return Step::Buffer;
    // The buffer is made before the device is needed, so a missing device stops creation at the
    // cache.
    case Fault::NoDevice:
    case Fault::CacheStatus:
    case Fault::CacheEmpty:
      return Step::Cache;
    case Fault::TextureStatus:
    case Fault::TextureEmpty:
    case Fault::NoMetalTexture:
      return Step::Texture;
    default:
      return Step::Ready;
  }
}

void FillFault::inject() const { lunvaris::testing::setNullBaseAddressForTesting(withoutBaseAddress_); }

void clearFaults() { lunvaris::testing::resetPlatformForTesting(); }

}  // namespace lunvaris::fuzz
