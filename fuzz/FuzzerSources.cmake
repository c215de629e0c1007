# The fuzz target's sources, relative to fuzz/; the libFuzzer build (fuzz/), the
# corpus replay of the suite (tests/) and the build for another CPU (tests/cross/)
# all compile them.
set(LUNVARIS_FUZZER_SOURCES
  FaultPlan.cpp
  TextureModel.cpp
  TextureOperationsFuzzer.cpp)
