"""Fails unless a Windows executable carries the resources a school's IT staff and their tools
look for: the version information (every field, in the Chinese and the English block), the
manifest (asInvoker, Windows 7 to 11) and the icon. With Wine and the version_info helper, the
fields are also read back the way Windows reads them.

    check_resources.py EXE ARCH VERSION PUBLISHER [WINE VERSION_INFO_EXE]

Runs with Debian's python3, which has python3-pefile.
"""

import os
import re
import struct
import subprocess
import sys

import pefile

DESCRIPTIONS = {"0804": "网络环境连通性与 DNS 自检工具",
                "0409": "Network connectivity and DNS self-check tool"}
SUPPORTED_OS = {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
                "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
                "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
                "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11"}
RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24


def expected_fields(arch, version, publisher):
    copyright_ = f"© {publisher}" if publisher else ""
    return {lang: {"CompanyName": publisher, "FileDescription": description,
                   "FileVersion": version, "InternalName": "netcheck",
                   "LegalCopyright": copyright_, "OriginalFilename": f"netcheck-{arch}.exe",
                   "ProductName": "netcheck", "ProductVersion": version}
            for lang, description in DESCRIPTIONS.items()}


def resource(pe, kind):
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == kind:
            return [leaf for name in entry.directory.entries for leaf in name.directory.entries]
    return []


def check(exe, arch, version, publisher, wine=None, helper=None):
    problems = []
    expected = expected_fields(arch, version, publisher)
    pe = pefile.PE(exe)

    found = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                found[table.LangID.decode()[:4]] = {k.decode(): v.decode()
                                                    for k, v in table.entries.items()}
    if found != expected:
        problems.append(f"version strings {found} != {expected}")
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [int(n) for n in version.split(".")] + [0]
    if (fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS,
            fixed.ProductVersionLS) != ((numbers[0] << 16) | numbers[1], numbers[2] << 16) * 2:
        problems.append("fixed file and product version do not match " + version)

    manifests = resource(pe, RT_MANIFEST)
    if len(manifests) != 1:
        problems.append(f"{len(manifests)} manifests")
    else:
        data = manifests[0].data.struct
        manifest = pe.get_data(data.OffsetToData, data.Size).decode()
        if not re.search(r'requestedExecutionLevel\s+level="asInvoker"\s+uiAccess="false"', manifest):
            problems.append("the manifest does not ask to run as the invoker")
        ids = set(re.findall(r'supportedOS Id="(\{[0-9a-f-]+\})"', manifest))
        if ids != set(SUPPORTED_OS):
            problems.append(f"supportedOS {sorted(ids)}")
        if "requireAdministrator" in manifest or "highestAvailable" in manifest:
            problems.append("the manifest asks for elevation")

    groups = resource(pe, RT_GROUP_ICON)
    if len(groups) != 1:
        problems.append(f"{len(groups)} icon groups")
    else:
        data = groups[0].data.struct
        raw = pe.get_data(data.OffsetToData, data.Size)
        count = struct.unpack_from("<H", raw, 4)[0]
        sizes = sorted((raw[6 + 14 * i] or 256) for i in range(count))
        if sizes != [16, 24, 32, 48, 64, 256] or len(resource(pe, RT_ICON)) != count:
            problems.append(f"icon sizes {sizes}")

    if wine and helper:
        shown = subprocess.run([wine, helper, "Z:" + exe.replace("/", "\\")],
                               capture_output=True, check=True,
                               env={**os.environ, "WINEDEBUG": "-all"}).stdout.decode()
        lines = shown.splitlines()
        want = [f"FileVersion {version}.0"]
        for lang in ("0804", "0409"):
            want += [f"{lang}-04b0 {k}={v}" for k, v in expected[lang].items()]
        if lines != want:
            problems.append("read back under Wine:\n" + shown)
        else:
            print(shown, end="")
    return problems


if __name__ == "__main__":
    args = sys.argv[1:]
    problems = check(*args[:4], *args[4:6])
    for p in problems:
        print(f"{args[0]}: {p}")
    if problems:
        sys.exit(1)
    print(f"{args[0]}: version information, manifest and icon as expected")
