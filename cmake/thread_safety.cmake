# The thread-safety build (-DVANTREL_THREAD_SAFETY=ON, clang only): every field marked
# VANTREL_GUARDED_BY and every function marked VANTREL_REQUIRES is checked against the locks
# held where it is used, and a violation fails the build. scripts/test builds the tree this
# way once when clang-16 is installed.
vantrel_require_clang16("VANTREL_THREAD_SAFETY")
add_compile_options(-Wthread-safety -Werror=thread-safety)
