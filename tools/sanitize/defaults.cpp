// Default options for the sanitizer runtimes, read before main. Options in
// ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS are applied after these.
extern "C" {

const char* __asan_default_options() { return "detect_leaks=1:check_initialization_order=1"; }

const char* __lsan_default_options() { return "suppressions=" LSAN_SUPPRESSIONS ":print_suppressions=0"; }

const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:suppressions=" UBSAN_SUPPRESSIONS;
}

}
