# Imported targets for the Debian packages the project builds on.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(mongoc-1.0 REQUIRED)
find_package(bson-1.0 REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)
add_library(rapidjson INTERFACE)
target_include_directories(rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
# Google Benchmark, for the benchmarks only.
if(VANTREL_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(FATAL_ERROR "VANTREL_BENCH needs Google Benchmark (libbenchmark-dev): run scripts/setup, "
                        "or configure with -DVANTREL_BENCH=OFF")
  endif()
endif()
# The node's allocator: the C library's is slower at the small aligned blocks the MongoDB
# driver allocates for every operation. Sanitizer and fuzz builds bring their own allocator
# and do without it.
set(VANTREL_JEMALLOC ON)
if(VANTREL_SANITIZE OR VANTREL_FUZZ)
  set(VANTREL_JEMALLOC OFF)
endif()
if(VANTREL_JEMALLOC)
  pkg_check_modules(JEMALLOC QUIET IMPORTED_TARGET jemalloc)
  if(NOT JEMALLOC_FOUND)
    message(FATAL_ERROR "jemalloc not found (libjemalloc-dev): run scripts/setup")
  endif()
endif()
# Links `target` with jemalloc, except in sanitizer and fuzz builds.
function(vantrel_use_jemalloc target)
  if(VANTREL_JEMALLOC)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()
