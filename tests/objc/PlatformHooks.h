#pragma once

// The software platform's testing hooks, in C, for the Objective-C host.

#ifdef __cplusplus
extern "C" {
#endif

/// Platform objects of every kind alive now, in the whole process.
long lunvarisLivePlatformObjects(void);
/// Data objects alive now: what read-backs hold.
long lunvarisLiveDataObjects(void);
/// Non-zero: the default device is absent until called again with zero.
void lunvarisSetDefaultDeviceAbsent(int absent);

#ifdef __cplusplus
}
#endif
