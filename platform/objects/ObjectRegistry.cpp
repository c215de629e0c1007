// The platform's live objects, by address, and their counted references: how
// every call tells its own objects from any other address a host hands it,
// without ever reading through that address.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>

#include "platform/objects/EventLog.h"
#include "platform/objects/ForkSafeMutex.h"
#include "platform/objects/ObjectAccess.h"

namespace lunvaris::platform {
namespace {

// Atomics, so that tests with threads of their own can read them.
std::array<std::atomic<CFIndex>, kObjectKindCount + 1> liveCounts{};

// The registry's links hold the complement of an object's address: a leak
// checker, which takes any word that holds an address for a reference, must
// not see the registry reach every live object, or no leaked object would
// ever be reported.
// Zero stays zero: the end of a chain.
std::uintptr_t disguised(const CFObject* object) noexcept {
  return object == nullptr ? 0 : ~reinterpret_cast<std::uintptr_t>(object);
}
const CFObject* undisguised(std::uintptr_t link) noexcept {
  return link == 0 ? nullptr : reinterpret_cast<const CFObject*>(~link);
}

// One part of the registry: a hash table whose chains run through the objects
// themselves, so that adding an object allocates nothing and cannot fail.
// Objects are spread over the shards by address, each shard with a lock of its
// own, so that threads with objects of their own seldom wait for each other.
class Shard {
 public:
  ForkSafeMutex& mutex() const noexcept { return mutex_; }

  // Under the lock, like everything below.
  void add(const CFObject* object) noexcept {
    if (count_ >= bucketCount_) grow();
    std::uintptr_t& head = buckets_[bucketOf(object, bucketCount_)];
    ObjectAccess::nextLive(object) = head;
    head = disguised(object);
    ++count_;
  }

  void remove(const CFObject* object) noexcept {
    for (std::uintptr_t* link = &buckets_[bucketOf(object, bucketCount_)]; *link != 0;
         link = &ObjectAccess::nextLive(undisguised(*link))) {
      if (undisguised(*link) == object) {
        *link = ObjectAccess::nextLive(object);
        --count_;
        return;
      }
    }
  }

  // The registered object at `address`, ending or not; compares addresses only.
  const CFObject* find(const void* address) const noexcept {
    for (const CFObject* object = undisguised(buckets_[bucketOf(address, bucketCount_)]); object != nullptr;
         object = undisguised(ObjectAccess::nextLive(object))) {
      if (object == address) return object;
    }
    return nullptr;
  }

  static std::uint64_t hashOf(const void* address) noexcept {
    return (reinterpret_cast<std::uintptr_t>(address) >> 4) * UINT64_C(0x9E3779B97F4A7C15);
  }

 private:
  static constexpr std::size_t kFirstBucketCount = 16;

  // The shard takes the top bits of the hash; the bucket takes bits below them.
  static std::size_t bucketOf(const void* address, std::size_t bucketCount) noexcept {
    return static_cast<std::size_t>(hashOf(address) >> 16) & (bucketCount - 1);
  }

  // Twice the buckets; without memory for them the chains only get longer.
  void grow() noexcept {
    const std::size_t grownCount = bucketCount_ * 2;
    auto* grown = new (std::nothrow) std::uintptr_t[grownCount]();
    if (grown == nullptr) return;
    for (std::size_t bucket = 0; bucket < bucketCount_; ++bucket) {
      for (const CFObject* object = undisguised(buckets_[bucket]); object != nullptr;) {
        const CFObject* next = undisguised(ObjectAccess::nextLive(object));
        std::uintptr_t& head = grown[bucketOf(object, grownCount)];
        ObjectAccess::nextLive(object) = head;
        head = disguised(object);
        object = next;
      }
    }
    if (buckets_ != firstBuckets_) delete[] buckets_;
    buckets_ = grown;
    bucketCount_ = grownCount;
  }

  mutable ForkSafeMutex mutex_{LockLevel::Leaf};
  std::uintptr_t* buckets_ = firstBuckets_;
  std::size_t bucketCount_ = kFirstBucketCount;
  std::size_t count_ = 0;
  std::uintptr_t firstBuckets_[kFirstBucketCount] = {};
};

// Few enough that the fork handler can hold every lock of the library at once
// (see ForkSafeMutex.h).
constexpr unsigned kShardBits = 5;
// Constant-initialised, so that objects made during static initialisation
// (the platform's constants, a host's) find it ready; it never goes away, so
// that objects ended during static destruction find it still.
constinit std::array<Shard, std::size_t{1} << kShardBits> shards;
static_assert(std::is_trivially_destructible_v<Shard>);

Shard& shardOf(const void* address) noexcept { return shards[Shard::hashOf(address) >> (64 - kShardBits)]; }

}  // namespace

void ObjectAccess::retain(const CFObject* object) noexcept {
  if (!object->immortal_) object->retainCount_.fetch_add(1, std::memory_order_relaxed);
}

bool ObjectAccess::release(const CFObject* object) noexcept {
  if (object->immortal_) return false;
  // Release order for the writes before the drop, acquire before the free.
  if (object->retainCount_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  delete object;
  return true;
}

bool ObjectAccess::retainIfAlive(const CFObject* object) noexcept {
  if (object->immortal_) return true;
  CFIndex count = object->retainCount_.load(std::memory_order_relaxed);
  do {
    if (count == 0) return false;
  } while (!object->retainCount_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
  return true;
}

bool ObjectAccess::releaseIfAlive(const CFObject* object, bool& last) noexcept {
  last = false;
  if (object->immortal_) return true;
  CFIndex count = object->retainCount_.load(std::memory_order_relaxed);
  do {
    if (count == 0) return false;
  } while (!object->retainCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  last = count == 1;
  return true;
}

CFIndex ObjectAccess::count(const CFObject* object) noexcept {
  return object->retainCount_.load(std::memory_order_relaxed);
}

void ObjectAccess::destroy(const CFObject* object) noexcept { delete object; }

void changeLiveCount(ObjectKind kind, CFIndex delta) noexcept {
  liveCounts[static_cast<std::size_t>(kind)].fetch_add(delta, std::memory_order_relaxed);
}

CFIndex liveCount(ObjectKind kind) noexcept {
  return liveCounts[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

const CFObject* findLiveObject(const void* address, CFTypeID typeID) noexcept {
  if (address == nullptr) return nullptr;
  const Shard& shard = shardOf(address);
  std::lock_guard lock(shard.mutex());
  const CFObject* object = shard.find(address);
  if (object == nullptr || ObjectAccess::count(object) == 0) return nullptr;
  return typeID == kCFNotATypeID || ObjectAccess::typeID(object) == typeID ? object : nullptr;
}

}  // namespace lunvaris::platform

using namespace lunvaris::platform;

CFObject::CFObject(Kind kind) noexcept : typeID_(kind.typeID_) {
  Shard& shard = shardOf(this);
  std::lock_guard lock(shard.mutex());
  shard.add(this);
}

CFObject::~CFObject() {
  Shard& shard = shardOf(this);
  std::lock_guard lock(shard.mutex());
  shard.remove(this);
}

CFTypeRef CFRetain(CFTypeRef object) noexcept {
  if (object == nullptr) return nullptr;
  const Shard& shard = shardOf(object);
  std::lock_guard lock(shard.mutex());
  const CFObject* live = shard.find(object);
  return live != nullptr && ObjectAccess::retainIfAlive(live) ? object : nullptr;
}

void CFRelease(CFTypeRef object) noexcept {
  if (object == nullptr) return;
  const CFObject* live = nullptr;
  bool last = false;
  {
    const Shard& shard = shardOf(object);
    std::lock_guard lock(shard.mutex());
    live = shard.find(object);
    if (live == nullptr || !ObjectAccess::releaseIfAlive(live, last)) return;
  }
  recordEvent(Event::Kind::Release, object);
  // Nobody can take a reference on it any more; its destructor leaves the registry.
  if (last) ObjectAccess::destroy(live);
}

CFIndex CFGetRetainCount(CFTypeRef object) noexcept {
  if (object == nullptr) return 0;
  const Shard& shard = shardOf(object);
  std::lock_guard lock(shard.mutex());
  const CFObject* live = shard.find(object);
  return live == nullptr ? 0 : ObjectAccess::count(live);
}

CFTypeID CFGetTypeID(CFTypeRef object) noexcept {
  if (object == nullptr) return kCFNotATypeID;
  const Shard& shard = shardOf(object);
  std::lock_guard lock(shard.mutex());
  const CFObject* live = shard.find(object);
  return live == nullptr || ObjectAccess::count(live) == 0 ? kCFNotATypeID : ObjectAccess::typeID(live);
}
