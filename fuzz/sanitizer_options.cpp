// Sanitizer settings built into every fuzz target, so that a run by hand behaves like one
// from scripts/fuzz: any undefined behaviour ends the run (and libFuzzer keeps the input),
// except the third-party reports listed in ubsan.supp.
extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" VANTREL_FUZZ_DIR "/ubsan.supp";
}
