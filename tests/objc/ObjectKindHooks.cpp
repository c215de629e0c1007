/*
 * Gives a C host indexed access to one set of platform objects, kept in a single pointer that all
 * these calls share. The set must be made before it is counted or read and stays until it is
 * ended; indexes run from 0 to the count less one. Only the retain count works without a set,
 * since it takes a bare address.
 */
#include "tests/objc/ObjectKindHooks.h"

#include <memory>

#include "tests/support/ObjectsOfEveryKind.h"

using lunvaris::testing::Kind;
using lunvaris::testing::ObjectsOfEveryKind;

// Kinds cross into C by a plain cast of their number, so both lists must number them alike.
static_assert(static_cast<int>(Kind::Texture) == LunvarisKindTexture &&
              static_cast<int>(Kind::Foreign) == LunvarisKindForeign);

namespace {
std::unique_ptr<ObjectsOfEveryKind> objects;
}  // namespace

void lunvarisMakeObjects(void) { objects = std::make_unique<ObjectsOfEveryKind>(); }
void lunvarisEndObjects(void) { objects.reset(); }
int lunvarisObjectCount(void) { return static_cast<int>(objects->all().size()); }
const char* lunvarisObjectName(int index) { return objects->all()[static_cast<std::size_t>(index)].name; }
enum LunvarisObjectKind lunvarisObjectKind(int index) {
  return static_cast<LunvarisObjectKind>(objects->all()[static_cast<std::size_t>(index)].kind);
}
void* lunvarisObjectAddress(int index) {
  return const_cast<void*>(objects->all()[static_cast<std::size_t>(index)].address);
}
int lunvarisObjectCounted(int index) {
  return objects->all()[static_cast<std::size_t>(index)].counted ? 1 : 0;
}
int lunvarisForeignMemoryUntouched(void) { return objects->foreignMemoryUntouched() ? 1 : 0; }
long lunvarisRetainCount(const void* object) { return CFGetRetainCount(object); }
