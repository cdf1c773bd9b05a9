# AddressSanitizer and UndefinedBehaviorSanitizer over every target, the
# programs the tests start included. Any undefined behaviour stops the program.
set(launcher_sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer
  -fno-sanitize-recover=undefined)
add_compile_options(${launcher_sanitize_flags})
add_link_options(-fsanitize=address,undefined)
# -O1 and line tables: compiles faster than -O2 -g, and the stacks in the
# reports still name files and lines.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")

# The sanitizers' default options (the suppressions file above all) are
# compiled into each program: a test may start a child with a cleared
# environment, and that child must still skip the third-party leaks.
add_library(sanitizer_defaults OBJECT ${PROJECT_SOURCE_DIR}/tools/sanitize/defaults.cpp)
target_compile_definitions(sanitizer_defaults PRIVATE
  LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tools/sanitize/lsan.supp"
  UBSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tools/sanitize/ubsan.supp")
link_libraries(sanitizer_defaults)
