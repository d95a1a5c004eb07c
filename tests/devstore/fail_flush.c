// Loaded with LD_PRELOAD into a dev store under test: once the file named by
// VANTREL_FAIL_FLUSH_WHEN exists, fdatasync and fsync fail with EIO, as they do when the
// disk gives up; with VANTREL_FAIL_FLUSH_ONLY=directories, only those of directories do.
// Until then they do what the C library does, so the store can start and prepare its
// journal. Checking the file at every call costs a stat, which only the tests that load
// this library pay.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int FlushFails(int fd) {
  const char* trigger = getenv("VANTREL_FAIL_FLUSH_WHEN");
  struct stat st;
  if (trigger == NULL || stat(trigger, &st) != 0) return 0;
  const char* only = getenv("VANTREL_FAIL_FLUSH_ONLY");
  if (only == NULL || strcmp(only, "directories") != 0) return 1;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

typedef int (*FlushCall)(int);

// The C library's function of that name. Copied through a pointer because ISO C has no
// cast from the object pointer dlsym returns to a function pointer.
static FlushCall Real(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  FlushCall call;
  memcpy(&call, &symbol, sizeof call);
  return call;
}

int fdatasync(int fd) {
  if (FlushFails(fd)) {
    errno = EIO;
    return -1;
  }
  return Real("fdatasync")(fd);
}

int fsync(int fd) {
  if (FlushFails(fd)) {
    errno = EIO;
    return -1;
  }
  return Real("fsync")(fd);
}
