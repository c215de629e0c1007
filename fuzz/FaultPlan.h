#pragma once

// How the input chooses the faults that the platform's testing hooks inject,
// and what each fault does to the operation it is injected under.

#include "LunvarisTexture/platform/CoreVideo.h"
#include "fuzz/FuzzInput.h"

namespace lunvaris::fuzz {

// The step at which creation stops; Ready when none does.
enum class Step { Buffer, Cache, Texture, Ready };

// At most one fault for a creation, and the status that a call made to fail returns.
class CreationFault {
 public:
  // A flag for whether there is a fault, then (if so) a byte for which one,
  // then a flag for the status.
  static CreationFault read(FuzzInput& input);

  void inject() const;
  // Where the fault stops creation.
  Step step() const;
  // Creation finds no default device.
  bool withoutDevice() const { return fault_ == Fault::NoDevice; }
  // The Core Video texture is made but yields no Metal texture.
  bool withoutMetalTexture() const { return fault_ == Fault::NoMetalTexture; }

 private:
  enum class Fault {
    None,
    NoDevice,
    BufferStatus,
    BufferEmpty,
    CacheStatus,
    CacheEmpty,
    TextureStatus,
    TextureEmpty,
    NoMetalTexture,
    Count,
  };

  CreationFault(Fault fault, CVReturn status) : fault_(fault), status_(status) {}

  Fault fault_;
  CVReturn status_;
};

// The fill's fault, chosen by a flag: a locked buffer yields no base address.
class FillFault {
 public:
  static FillFault read(FuzzInput& input) { return FillFault(input.flag()); }

  void inject() const;
  bool withoutBaseAddress() const { return withoutBaseAddress_; }

 private:
  explicit FillFault(bool withoutBaseAddress) : withoutBaseAddress_(withoutBaseAddress) {}

  bool withoutBaseAddress_;
};

// Ends every fault injected.
void clearFaults();

}  // namespace lunvaris::fuzz
