"""Every Windows program is one file: the DLLs it imports are the system's own."""

import re
import subprocess
import sys

SYSTEM = {"kernel32.dll", "user32.dll", "gdi32.dll", "winmm.dll", "msvcrt.dll", "advapi32.dll",
          "ntdll.dll", "shell32.dll", "ole32.dll", "comctl32.dll", "ws2_32.dll"}


def main():
    objdump, programs = sys.argv[1], sys.argv[2:]
    failed = False
    for program in programs:
        dump = subprocess.run([objdump, "-p", program], capture_output=True, text=True, check=True).stdout
        dlls = sorted({m.lower() for m in re.findall(r"DLL Name: (\S+)", dump)})
        foreign = [d for d in dlls if d not in SYSTEM and not d.startswith("api-ms-win-")]
        print(f"{program}: {', '.join(dlls)}")
        if not dlls or foreign:
            print(f"  not a system DLL: {', '.join(foreign) or '(no imports found)'}")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
