# Instrumentation for the libFuzzer build (-DVANTREL_FUZZ=ON). Every library is compiled
# with coverage counters and ASan+UBSan so that the fuzzers see into the code they call;
# only the targets under fuzz/ link libFuzzer's main.
vantrel_require_clang16("VANTREL_FUZZ (libFuzzer)")
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
