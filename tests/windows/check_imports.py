"""Fails when a Windows executable needs more than Windows 7 SP1 ships: a DLL outside the
system's own, or a function that came with a later Windows.

    check_imports.py OBJDUMP EXE...
"""

import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "winhttp.dll", "ws2_32.dll", "advapi32.dll",
               "user32.dll", "crypt32.dll", "bcrypt.dll", "ntdll.dll", "shell32.dll"}

# Functions that Windows 7 does not have, some of which a static C++ runtime may reach for.
LATER_FUNCTIONS = {
    "GetSystemTimePreciseAsFileTime", "CreateFile2", "GetCurrentThreadStackLimits",
    "SetThreadDescription", "GetThreadDescription", "WaitOnAddress", "WakeByAddressSingle",
    "WakeByAddressAll", "InitializeSynchronizationBarrier", "EnterSynchronizationBarrier",
    "GetOverlappedResultEx", "PrefetchVirtualMemory", "CreateFileMappingFromApp",
    "MapViewOfFileFromApp", "GetProcessMitigationPolicy", "SetProcessMitigationPolicy",
    "GetSystemFirmwareTable", "SetDefaultDllDirectories", "AddDllDirectory",
    "CopyFile2", "GetFileInformationByName", "VirtualAlloc2", "MapViewOfFile3",
}


def imports(objdump, exe):
    text = subprocess.run([objdump, "-p", exe], capture_output=True, text=True, check=True).stdout
    table, dll = {}, None
    for line in text.splitlines():
        if m := re.match(r"\s*DLL Name: (\S+)", line):
            dll = m.group(1).lower()
            table[dll] = set()
        elif dll and (m := re.match(r"\s+[0-9a-f]+\s+(?:[0-9a-f]+\s+)?(\w+)$", line)):
            table[dll].add(m.group(1))
    return table


def main():
    objdump, exes = sys.argv[1], sys.argv[2:]
    failed = False
    for exe in exes:
        table = imports(objdump, exe)
        if not table:
            print(f"{exe}: no import table found")
            failed = True
        for dll, functions in sorted(table.items()):
            if dll not in SYSTEM_DLLS:
                print(f"{exe}: imports {dll}, which Windows does not ship")
                failed = True
            for function in sorted(functions & LATER_FUNCTIONS):
                print(f"{exe}: {dll} {function} is not in Windows 7")
                failed = True
        print(f"{exe}: {', '.join(sorted(table))}; {sum(map(len, table.values()))} functions")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
