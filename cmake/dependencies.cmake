# Imported targets for the Debian packages the project builds on.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Boost 1.81 REQUIRED)
find_package(mongoc-1.0 REQUIRED)
find_package(bson-1.0 REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)
add_library(rapidjson INTERFACE)
target_include_directories(rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
# The node's allocator (scripts/setup installs libjemalloc-dev); without it the node
# uses the C library's, which is slower at the small aligned blocks the MongoDB
# driver allocates for every operation.
pkg_check_modules(JEMALLOC QUIET IMPORTED_TARGET jemalloc)
if(NOT JEMALLOC_FOUND)
  message(STATUS "jemalloc not found: the node uses the C library's allocator (scripts/setup installs libjemalloc-dev)")
endif()
# Links `target` with jemalloc where it is found; sanitizer and fuzz builds bring their own
# allocator.
function(vantrel_use_jemalloc target)
  if(TARGET PkgConfig::JEMALLOC AND NOT VANTREL_SANITIZE AND NOT VANTREL_FUZZ)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()
