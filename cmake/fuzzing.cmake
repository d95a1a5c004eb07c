# Instrumentation for the libFuzzer build (-DVANTREL_FUZZ=ON). Every library is compiled
# with coverage counters and ASan+UBSan so that the fuzzers see into the code they call;
# only the targets under fuzz/ link libFuzzer's main.
#
# libstdc++ 12 offers std::expected only when __cpp_concepts >= 202002L, and its
# std::expected needs conditionally trivial special members (P0848). clang 14 has neither:
# forcing the macro makes it pick the defaulted, deleted destructor of std::expected
# ("destructor of 'expected<int, std::string>' is implicitly deleted because variant field
# '_M_unex' has a non-trivial destructor"). clang 16 implements P0848 but still reports
# 201907L, so for clang >= 16 the macro is raised to the level it supports.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VANTREL_FUZZ needs clang (libFuzzer): configure with CC=clang-16 CXX=clang++-16")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR
    "VANTREL_FUZZ needs clang >= 16: clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile libstdc++'s "
    "std::expected (no conditionally trivial special member functions); run scripts/setup --fuzz "
    "and configure with CC=clang-16 CXX=clang++-16")
endif()
add_compile_options(
  -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
  -U__cpp_concepts -D__cpp_concepts=202002L)
add_link_options(-fsanitize=address,undefined)
