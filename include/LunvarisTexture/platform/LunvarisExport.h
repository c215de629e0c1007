#pragma once

// The library hides every symbol unless it is marked with this macro.
#if defined(LUNVARIS_TEXTURE_BUILDING)
#define LUNVARIS_EXPORT __attribute__((visibility("default")))
#else
#define LUNVARIS_EXPORT
#endif
