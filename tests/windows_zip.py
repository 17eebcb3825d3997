"""cpack's zip for Windows holds the two programs and the text, and nothing else."""

import glob
import os
import subprocess
import sys
import zipfile


def main():
    cpack, build = sys.argv[1], sys.argv[2]
    for old in glob.glob(os.path.join(build, "napwatch-*.zip")):
        os.remove(old)
    subprocess.run([cpack, "-G", "ZIP"], cwd=build, check=True, capture_output=True)
    zips = glob.glob(os.path.join(build, "napwatch-*-win*.zip"))
    if len(zips) != 1:
        sys.exit(f"expected one zip, found {zips}")
    names = sorted(zipfile.ZipFile(zips[0]).namelist())
    print(os.path.basename(zips[0]), names)
    if names != ["README.txt", "napwatch-cli.exe", "napwatch01.exe"]:
        sys.exit(f"unexpected contents: {names}")


if __name__ == "__main__":
    main()
