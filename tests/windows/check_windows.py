#!/usr/bin/env python3
# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
"""Checks the Windows build on Linux with the MinGW-w64 cross tools.

1. Every source in src/ compiles for 64-bit Windows against the given
   Tcl headers with the build's warning flags, warnings as errors.
2. The project, configured with CMake for Windows (mingw-w64.cmake) against
   those headers, builds the DLL named by --dll (tavo10.dll for Tcl 8,
   tcl9tavo10.dll for Tcl 9): entry point, resources/tavo.rc, the .def file
   made from resources/tavo.def.in. Tcl's stub library for Windows is not
   available here, so its two symbols come from stubs_placeholder.cpp: the
   DLL is read back, never loaded.
3. The DLL, read back with the PE reader below: export table (named after
   the DLL), imports, and every byte of the version resource (whose
   OriginalFilename is the DLL's name) and of the icon group.
4. resources/tavo.ico is what resources/make_icon.py generates.

Exits 0 when every check passes, 1 when one fails, 77 (skipped) when the
cross tools are not installed, or with --skip-without-headers when the Tcl
headers are not there.
"""

import argparse
import glob
import os
import shlex
import shutil
import struct
import subprocess
import sys

SKIP = 77
CXX = "x86_64-w64-mingw32-g++"
WINDRES = "x86_64-w64-mingw32-windres"
AR = "x86_64-w64-mingw32-ar"

RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16
LANG_EN_US = 1033

VERSION = (1, 2, 2, 0)


def version_strings(dll):
    return [
        ("FileDescription", "Tavo Dll"),
        ("OriginalFilename", dll),
        ("CompanyName", "The Tavo developers"),
        ("FileVersion", "1.0"),
        ("LegalCopyright", "Copyright (c) 2027 the Tavo developers"),
        ("ProductName", "Tavo 1.0 for Windows"),
        ("ProductVersion", "1.0"),
    ]


# (resource id, width, height, colours, bits per pixel)
ICONS = [(1, 32, 32, 16, 4), (2, 16, 16, 16, 4), (3, 32, 32, 2, 1)]
EXPORTS = [("Tavo_Init", 1), ("Tavo_SafeInit", 2)]
# DLLs every Windows installation has; anything else (libstdc++-6.dll,
# libgcc_s_seh-1.dll, ...) would make the library fail to load on a machine
# without the compiler's runtime.
SYSTEM_DLLS = ("kernel32.dll", "msvcrt.dll", "ucrtbase.dll")


class Failure(Exception):
    pass


def expect(what, got, want):
    if got != want:
        raise Failure(f"{what}: got {got!r}, want {want!r}")


# ---------------------------------------------------------------------------
# PE reader: just enough of the format for the export, import and resource
# directories of a PE32+ image.

class PeImage:
    def __init__(self, data):
        self.data = data
        expect("DOS signature", data[:2], b"MZ")
        pe = self.u32(0x3C)
        expect("PE signature", data[pe:pe + 4], b"PE\0\0")
        machine, nsections, _, _, _, optsize, characteristics = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        expect("machine", hex(machine), hex(0x8664))
        expect("DLL flag", bool(characteristics & 0x2000), True)
        opt = pe + 24
        expect("optional header magic (PE32+)", hex(self.u16(opt)), hex(0x20B))
        ndirs = self.u32(opt + 108)
        self.dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i)
                     for i in range(ndirs)]
        self.sections = []
        for i in range(nsections):
            base = opt + optsize + 40 * i
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, base + 8)
            flags = self.u32(base + 36)
            self.sections.append((va, max(vsize, rawsize), rawptr, flags))

    def u16(self, off):
        return struct.unpack_from("<H", self.data, off)[0]

    def u32(self, off):
        return struct.unpack_from("<I", self.data, off)[0]

    def offset(self, rva):
        for va, size, rawptr, _ in self.sections:
            if va <= rva < va + size:
                return rawptr + rva - va
        raise Failure(f"RVA {rva:#x} lies in no section")

    def executable(self, rva):
        return any(va <= rva < va + size and flags & 0x20000000
                   for va, size, _, flags in self.sections)

    def cstring(self, rva):
        off = self.offset(rva)
        return self.data[off:self.data.index(b"\0", off)].decode("ascii")

    def directory(self, index):
        rva, size = self.dirs[index] if index < len(self.dirs) else (0, 0)
        if rva == 0:
            raise Failure(f"data directory {index} is empty")
        return rva, size

    def exports(self):
        """(name in the export table, ordinal base, [(name, ordinal, rva)],
        number of functions)."""
        rva, _ = self.directory(0)
        off = self.offset(rva)
        (name, base, nfuncs, nnames, funcs, names, ordinals) = struct.unpack_from(
            "<7I", self.data, off + 12)
        entries = []
        for i in range(nnames):
            fname = self.cstring(self.u32(self.offset(names) + 4 * i))
            index = self.u16(self.offset(ordinals) + 2 * i)
            entries.append((fname, base + index,
                            self.u32(self.offset(funcs) + 4 * index)))
        return self.cstring(name), base, entries, nfuncs

    def imports(self):
        rva, _ = self.directory(1)
        off = self.offset(rva)
        dlls = []
        while True:
            name = self.u32(off + 12)
            if name == 0:
                return dlls
            dlls.append(self.cstring(name))
            off += 20

    def resources(self):
        """{type: {name: {language: bytes}}}; names are ints or strings."""
        root, _ = self.directory(2)
        base = self.offset(root)

        def table(off):
            named, ids = struct.unpack_from("<HH", self.data, base + off + 12)
            entries = []
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", self.data,
                                                 base + off + 16 + 8 * i)
                if key & 0x80000000:
                    soff = base + (key & 0x7FFFFFFF)
                    n = self.u16(soff)
                    key = self.data[soff + 2:soff + 2 + 2 * n].decode("utf-16-le")
                entries.append((key, target))
            return entries

        def subdir(target):
            if not target & 0x80000000:
                raise Failure("resource directory entry without a subdirectory")
            return target & 0x7FFFFFFF

        tree = {}
        for rtype, t in table(0):
            for name, n in table(subdir(t)):
                for lang, leaf in table(subdir(n)):
                    if leaf & 0x80000000:
                        raise Failure("resource language entry is not a leaf")
                    drva, dsize = struct.unpack_from("<II", self.data, base + leaf)
                    doff = self.offset(drva)
                    tree.setdefault(rtype, {}).setdefault(name, {})[lang] = \
                        self.data[doff:doff + dsize]
        return tree


# ---------------------------------------------------------------------------
# VS_VERSIONINFO: each node is wLength, wValueLength, wType, a NUL-terminated
# UTF-16 key, padding to 32 bits, the value, then the children, each aligned
# to 32 bits. wLength excludes the padding after the node's last byte.

def pad4(n):
    return (n + 3) & ~3


def parse_version_node(data, off=0):
    length, vlength, vtype = struct.unpack_from("<HHH", data, off)
    end = off + length
    if length < 6 or end > len(data):
        raise Failure(f"version node at {off:#x}: bad length {length}")
    kstart = off + 6
    kend = kstart
    while data[kend:kend + 2] != b"\0\0":
        kend += 2
    key = data[kstart:kend].decode("utf-16-le")
    pos = pad4(kend + 2)
    vbytes = 2 * vlength if vtype == 1 else vlength
    value = data[pos:pos + vbytes]
    pos = pad4(pos + vbytes)
    children = []
    while pos < end:
        child, pos = parse_version_node(data, pos)
        children.append(child)
        pos = pad4(pos)
    return {"key": key, "type": vtype, "vlength": vlength, "value": value,
            "children": children}, end


def version_node(key, value=b"", vtype=0, vlength=None, children=()):
    """Serialises one node in the canonical layout."""
    head = key.encode("utf-16-le") + b"\0\0"
    body = bytearray(6 + len(head))
    body[6:] = head
    body += b"\0" * (pad4(len(body)) - len(body))
    body += value
    for child in children:
        body += b"\0" * (pad4(len(body)) - len(body))
        body += child
    if vlength is None:
        vlength = len(value) // 2 if vtype == 1 else len(value)
    struct.pack_into("<HHH", body, 0, len(body), vlength, vtype)
    return bytes(body)


def expected_version_resource(strings):
    ms = (VERSION[0] << 16) | VERSION[1]
    ls = (VERSION[2] << 16) | VERSION[3]
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x00010000, ms, ls, ms, ls,
                        0x3F, 0, 0x00040004, 2, 0, 0, 0)
    nodes = [version_node(k, (v + "\0").encode("utf-16-le"), vtype=1)
             for k, v in strings]
    table = version_node("040904b0", vtype=1, children=nodes)
    sfi = version_node("StringFileInfo", vtype=1, children=[table])
    translation = version_node("Translation", struct.pack("<HH", 0x0409, 0x04B0))
    vfi = version_node("VarFileInfo", vtype=1, children=[translation])
    return version_node("VS_VERSION_INFO", fixed, children=[sfi, vfi])


def check_version(blob, strings):
    root, end = parse_version_node(blob)
    expect("version resource size", len(blob), pad4(end))
    expect("root key", root["key"], "VS_VERSION_INFO")
    expect("fixed part size", root["vlength"], 52)
    (sig, struc, fms, fls, pms, pls, mask, flags, fos, ftype, fsub, d1, d2) = \
        struct.unpack("<13I", root["value"])
    expect("fixed part signature", hex(sig), hex(0xFEEF04BD))
    expect("fixed part structure version", hex(struc), hex(0x00010000))
    expect("file version", (fms >> 16, fms & 0xFFFF, fls >> 16, fls & 0xFFFF), VERSION)
    expect("product version", (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF),
           VERSION)
    expect("file flags mask", hex(mask), hex(0x3F))
    expect("file flags", flags, 0)
    expect("file OS (VOS_NT_WINDOWS32)", hex(fos), hex(0x00040004))
    expect("file type (VFT_DLL)", ftype, 2)
    expect("file subtype", fsub, 0)
    expect("file date", (d1, d2), (0, 0))
    expect("blocks", [c["key"] for c in root["children"]],
           ["StringFileInfo", "VarFileInfo"])
    sfi, vfi = root["children"]
    expect("string tables", [c["key"] for c in sfi["children"]], ["040904b0"])
    table = sfi["children"][0]
    got = [(s["key"], s["type"], s["value"].decode("utf-16-le"))
           for s in table["children"]]
    expect("strings, in order", got, [(k, 1, v + "\0") for k, v in strings])
    expect("VarFileInfo entries", [c["key"] for c in vfi["children"]], ["Translation"])
    tr = vfi["children"][0]
    expect("Translation (type, value)", (tr["type"], tr["value"]),
           (0, struct.pack("<HH", 0x0409, 0x04B0)))
    # The structure read back is right; now the bytes, padding included.
    want = expected_version_resource(strings)
    if blob[:len(want)] != want or blob[len(want):].strip(b"\0"):
        at = next((i for i, (a, b) in enumerate(zip(blob, want)) if a != b),
                  min(len(blob), len(want)))
        raise Failure(f"version resource differs from the expected bytes at {at:#x}")


def ico_images(ico):
    reserved, itype, count = struct.unpack_from("<HHH", ico, 0)
    expect("ico header", (reserved, itype), (0, 1))
    images = []
    for i in range(count):
        w, h, colours, res, planes, bits, size, off = struct.unpack_from(
            "<BBBBHHII", ico, 6 + 16 * i)
        images.append(((w or 256, h or 256, colours, res, planes, bits),
                       ico[off:off + size]))
    return images


def check_icons(tree, ico):
    groups = tree.get(RT_GROUP_ICON, {})
    expect("icon groups", list(groups), ["TAVO"])
    expect("icon group languages", list(groups["TAVO"]), [LANG_EN_US])
    group = groups["TAVO"][LANG_EN_US]
    reserved, gtype, count = struct.unpack_from("<HHH", group, 0)
    expect("icon group header", (reserved, gtype, count), (0, 1, len(ICONS)))
    expect("icon group size", len(group), 6 + 14 * len(ICONS))
    icons = tree.get(RT_ICON, {})
    expect("icon resource ids", sorted(icons), [i[0] for i in ICONS])
    files = ico_images(ico)
    expect("images in tavo.ico", len(files), len(ICONS))
    for n, (rid, w, h, colours, bits) in enumerate(ICONS):
        entry = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * n)
        langs = icons[rid]
        expect(f"icon {rid} languages", list(langs), [LANG_EN_US])
        image = langs[LANG_EN_US]
        expect(f"group entry {n + 1}", entry,
               (w, h, colours, 0, 1, bits, len(image), rid))
        size, bw, bh, planes, bbits = struct.unpack_from("<IiiHH", image, 0)
        expect(f"icon {rid} bitmap header", (size, bw, bh, planes, bbits),
               (40, w, 2 * h, 1, bits))
        expect(f"tavo.ico image {n + 1} directory entry", files[n][0],
               (w, h, colours, 0, 1, bits))
        expect(f"icon {rid} is tavo.ico's image {n + 1}", image == files[n][1], True)


def check_exports(pe, dll):
    name, base, entries, nfuncs = pe.exports()
    expect("export table name", name, dll)
    expect("export ordinal base", base, 1)
    expect("exported functions", nfuncs, len(EXPORTS))
    expect("exports", [(n, o) for n, o, _ in entries], EXPORTS)
    for n, _, rva in entries:
        expect(f"{n} points into code", pe.executable(rva), True)
    extra = [d for d in pe.imports()
             if d.lower() not in SYSTEM_DLLS and not d.lower().startswith("api-ms-win-")]
    expect("imports beyond the system's own DLLs", extra, [])


def check_resources(tree, dll):
    expect("resource types", sorted(tree), [RT_ICON, RT_GROUP_ICON, RT_VERSION])
    versions = tree[RT_VERSION]
    expect("version resources", list(versions), [1])
    expect("version resource languages", list(versions[1]), [LANG_EN_US])
    check_version(versions[1][LANG_EN_US], version_strings(dll))


def check_wrestool(path, tree):
    """A second reader (icoutils) must see the resources ours sees."""
    out = subprocess.run(["wrestool", "-l", path], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True).stdout
    listed = []
    for line in out.splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if f.startswith("--"))
        name = fields.get("--name", "").strip("'")
        listed.append((int(fields.get("--type", "-1")),
                       int(name) if name.isdigit() else name,
                       int(fields.get("--language", "-1"))))
    ours = [(t, n, lang) for t in tree for n in tree[t] for lang in tree[t][n]]
    expect("resources listed by wrestool", sorted(listed, key=repr),
           sorted(ours, key=repr))


# ---------------------------------------------------------------------------

def run(cmd, cwd, silent=True):
    """Runs a tool; with silent, any output (a warning) fails it too."""
    print("+ " + " ".join(shlex.quote(c) for c in cmd), flush=True)
    proc = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if proc.stdout:
        print(proc.stdout, end="")
    tool = os.path.basename(cmd[0])
    if proc.returncode != 0:
        raise Failure(f"{tool} failed")
    if silent and proc.stdout.strip():
        raise Failure(f"{tool} warned")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--tcl-include", required=True)
    ap.add_argument("--skip-without-headers", metavar="HINT",
                    help="skip, not fail, when the Tcl headers are not there,"
                    " saying HINT (where to get them)")
    ap.add_argument("--dll", required=True,
                    help="the file name the build must give the DLL")
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--generator", help="CMake generator for the Windows build")
    ap.add_argument("--cxxflags", default="",
                    help="the build's warning and language flags")
    args = ap.parse_args()

    missing = [t for t in (CXX, WINDRES, AR) if shutil.which(t) is None]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return SKIP
    if args.skip_without_headers and not os.path.isfile(
            os.path.join(args.tcl_include, "tcl.h")):
        print(f"skipped: no Tcl headers in {args.tcl_include}"
              f" ({args.skip_without_headers})")
        return SKIP

    src = os.path.join(args.source_dir, "src")
    res = os.path.join(args.source_dir, "resources")
    here = os.path.dirname(os.path.abspath(__file__))
    work = args.work_dir
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    flags = ["-std=c++17", "-O2", *args.cxxflags.split(), "-Werror",
             "-DUSE_TCL_STUBS", "-I" + src, "-I" + args.tcl_include]

    failures = []

    def step(title, fn):
        try:
            fn()
            print(f"ok    {title}", flush=True)
            return True
        except (Failure, struct.error, IndexError, KeyError, ValueError) as e:
            # A malformed image fails the step as a wrong value does.
            print(f"FAIL  {title}: {e}", flush=True)
            failures.append(title)
            return False

    for source in sorted(glob.glob(os.path.join(src, "*.cpp"))):
        obj = os.path.join(work, os.path.basename(source) + ".o")
        step(f"compile {os.path.basename(source)} for Windows",
             lambda s=source, o=obj: run([CXX, "-c", *flags, s, "-o", o], work))

    # The project's own build, configured for Windows; the placeholder
    # library stands in for Tcl's stub library.
    stublib = os.path.join(work, "libtclstub.a")
    build = os.path.join(work, "build")

    def placeholder():
        obj = os.path.join(work, "stubs_placeholder.o")
        run([CXX, "-c", *flags, os.path.join(here, "stubs_placeholder.cpp"),
             "-o", obj], work)
        run([AR, "rcs", stublib, obj], work)

    def configure():
        generator = ["-G", args.generator] if args.generator else []
        run([args.cmake, *generator, "-S", args.source_dir, "-B", build,
             "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(here, "mingw-w64.cmake"),
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
             "-DTCL_INCLUDE_PATH=" + args.tcl_include, "-DTCL_LIBRARY=" + stublib,
             "-DTCL_STUB_LIBRARY=" + stublib, "-DTAVO_TESTS=OFF", "-DTAVO_WERROR=ON"],
            work, silent=False)

    built = (step("build the stub library placeholder", placeholder)
             and step("configure the project for Windows", configure)
             and step(f"build {args.dll}", lambda: run(
                 [args.cmake, "--build", build, "--target", "tavo", "--parallel", "4"],
                 work, silent=False)))

    ico = open(os.path.join(res, "tavo.ico"), "rb").read()
    if built:
        image = {}
        dll = os.path.join(build, args.dll)

        def read():
            found = sorted(os.path.basename(f)
                           for f in glob.glob(os.path.join(build, "*.dll")))
            expect("DLLs built", found, [args.dll])
            image["pe"] = PeImage(open(dll, "rb").read())
            image["tree"] = image["pe"].resources()
        if step(f"read {args.dll} back", read):
            step(f"{args.dll}: export table and imports",
                 lambda: check_exports(image["pe"], args.dll))
            step(f"{args.dll}: version resource",
                 lambda: check_resources(image["tree"], args.dll))
            step(f"{args.dll}: icon group TAVO",
                 lambda: check_icons(image["tree"], ico))
            if shutil.which("wrestool"):
                step("wrestool lists the same resources",
                     lambda: check_wrestool(dll, image["tree"]))

    def regenerate():
        fresh = os.path.join(work, "fresh.ico")
        run([sys.executable, os.path.join(res, "make_icon.py"), fresh], work)
        expect("tavo.ico equals make_icon.py's output",
               open(fresh, "rb").read() == ico, True)
    step("tavo.ico is make_icon.py's output", regenerate)

    if failures:
        print(f"{len(failures)} failed: " + "; ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
