#pragma once

// Platform objects of every kind, in C, for the Objective-C host that hands
// them to fields of another kind.

#include "platform/objects/ObjectKinds.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The kinds as the platform lists them; Foreign for what is no platform object.
#define LUNVARIS_C_KIND(kind, base) LunvarisKind##kind,
enum LunvarisObjectKind { LunvarisKindForeign, LUNVARIS_OBJECT_KINDS(LUNVARIS_C_KIND) };
#undef LUNVARIS_C_KIND

/// A live object of every kind and addresses of none; lunvarisEndObjects lets go.
void lunvarisMakeObjects(void);
void lunvarisEndObjects(void);
int lunvarisObjectCount(void);
const char* lunvarisObjectName(int index);
enum LunvarisObjectKind lunvarisObjectKind(int index);
void* lunvarisObjectAddress(int index);
/// Whether storing the object takes a reference that shows in its count.
int lunvarisObjectCounted(int index);
/// Non-zero while no byte of the foreign addresses was written.
int lunvarisForeignMemoryUntouched(void);
/// The count of references of any address: 0 for what is no platform object.
long lunvarisRetainCount(const void* object);

#ifdef __cplusplus
}
#endif
