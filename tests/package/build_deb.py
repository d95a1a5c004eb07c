"""Builds the package from the build folder's programs into a fresh folder, as
scripts/package does: python3 build_deb.py CPACK BUILD_DIR OUT_DIR"""

import shutil
import sys

from package_support import Failure, run, the_deb


def main(cpack, build_dir, out_dir):
    shutil.rmtree(out_dir, ignore_errors=True)
    try:
        run([cpack, "-G", "DEB", "--config", build_dir + "/CPackConfig.cmake", "-B", out_dir])
        print("built %s" % the_deb(out_dir))
    except Failure as failure:
        print("package build: %s" % failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
