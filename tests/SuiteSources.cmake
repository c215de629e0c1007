# The C++ suite's sources, relative to tests/; tests/CMakeLists.txt and the
# build for another CPU (tests/cross/) both compile them.
set(LUNVARIS_SUITE_SOURCES
  corefoundation/DataTest.cpp
  corefoundation/DictionaryTest.cpp
  corevideo/CoreVideoTest.cpp
  diagnostics/PlatformInfoTest.cpp
  memory/DescriptorLimitTest.cpp
  memory/MemoryLimitTest.cpp
  memory/PixelKernelsTest.cpp
  metal/MetalTest.cpp
  metal/TexturePixelsTest.cpp
  objects/ObjectsTest.cpp
  support/CapturedOutputTest.cpp
  texture/BadInputTest.cpp
  texture/ConcurrencyTest.cpp
  texture/CreationTest.cpp
  texture/ForkTest.cpp
  texture/LifetimeTest.cpp
  texture/OperationsTest.cpp)
