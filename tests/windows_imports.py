"""Every Windows program is one file: the DLLs it imports are the system's own; and each
carries its resources: the manifest (as the invoker, Common Controls 6, aware of the
system's DPI, the Windows versions it knows), an icon and version information."""

import re
import subprocess
import sys

SYSTEM = {"kernel32.dll", "user32.dll", "gdi32.dll", "winmm.dll", "msvcrt.dll", "advapi32.dll",
          "ntdll.dll", "shell32.dll", "ole32.dll", "comctl32.dll", "comdlg32.dll", "ws2_32.dll"}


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
        with open(program, "rb") as f:
            image = f.read()
        for what, needle in (("manifest: as invoker", b'requestedExecutionLevel level="asInvoker"'),
                             ("manifest: Common Controls 6", b'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"'),
                             ("manifest: DPI aware per monitor", b">true/pm</dpiAware>"),
                             ("manifest: DPI aware per monitor, v2", b">PerMonitorV2, PerMonitor</dpiAwareness>"),
                             ("manifest: Windows 10 and 11", b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"),
                             ("manifest: Windows 7", b"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"),
                             ("version information", "ProductName".encode("utf-16-le")),
                             ("version information", "Napwatch".encode("utf-16-le"))):
            if needle not in image:
                print(f"  no {what}")
                failed = True
        if ".rsrc" not in dump and "Resource Directory" not in dump:
            print("  no resource section")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
