# Building with clang against Debian's libstdc++ 12.
#
# libstdc++ 12 offers std::expected only when __cpp_concepts >= 202002L, and its
# std::expected needs conditionally trivial special members (P0848). clang 14 has neither:
# forcing the macro makes it pick the defaulted, deleted destructor of std::expected
# ("destructor of 'expected<int, std::string>' is implicitly deleted because variant field
# '_M_unex' has a non-trivial destructor"). clang 16 implements P0848 but still reports
# 201907L, so for clang >= 16 the macro is raised to the level it supports.
#
# vantrel_require_clang16(WHAT): stops the configuration unless the compiler can do it.
function(vantrel_require_clang16 what)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR
      "${what} needs clang >= 16 (found ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}): clang 14 "
      "cannot compile libstdc++'s std::expected (no conditionally trivial special member functions); "
      "run scripts/setup and configure with CC=clang-16 CXX=clang++-16")
  endif()
endfunction()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# libbson declares bson_t 128-byte aligned, which its own allocations and the stack do not
# honour; clang warns at every call that passes one (g++'s counterpart is silenced with
# -Wno-ignored-attributes where bson_t is used). libbson reads it with ordinary loads.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wno-align-mismatch)
endif()
