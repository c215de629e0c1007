# The C++ suite's sources, relative to tests/; tests/CMakeLists.txt and the
# build for another CPU (tests/cross/) both compile them.
set(LUNVARIS_SUITE_SOURCES
  BadInputTest.cpp
  ConcurrencyTest.cpp
  CreationTest.cpp
  DataTest.cpp
  ForkTest.cpp
  LifetimeTest.cpp
  MemoryLimitTest.cpp
  OperationsTest.cpp
  PixelKernelsTest.cpp
  PlatformTest.cpp
  # The kernels are internal to the library: the suite builds its own copy to test them directly.
  ../platform/PixelKernels.cpp)
