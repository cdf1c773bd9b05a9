# -DQUARVELIN_FUZZ=ON: the whole build gets libFuzzer's coverage hooks, ASan
# and UBSan, so the fuzz targets under fuzz/ see into the readers. Needs a
# clang with libFuzzer (scripts/fuzz configures one).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUARVELIN_FUZZ needs clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++-16")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  # Older clang lacks conditionally trivial special members, which
  # libstdc++'s <expected> needs, and every reader returns std::expected.
  message(FATAL_ERROR "QUARVELIN_FUZZ needs clang 16 or newer (found ${CMAKE_CXX_COMPILER_VERSION})")
endif()
# libstdc++ 12 only offers <expected> when the compiler claims C++20 concepts
# in full; clang 16 implements what it uses but still reports the older value.
add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
