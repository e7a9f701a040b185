# Compile flags of the libFuzzer build, included by the top-level CMakeLists.txt before any target
# is defined, so that the core library is instrumented for coverage as well.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TOVU_FUZZ needs clang (configure with CC=clang-16 CXX=clang++-16)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
  -fno-sanitize-recover=all)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only when __cpp_concepts is 202002; clang 16 implements what
# <expected> needs (conditionally trivial special members) but still reports 201907.
add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
