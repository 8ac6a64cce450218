#!/usr/bin/python3
"""`cmake --install` into a temporary server tree.

Usage: install_check.py SOURCE_DIR BINARY_DIR

- The stand-in build (BINARY_DIR) refuses to install its plug-in, with a
  message that names the way out, and installs nothing.
- A build configured with -DNEMRA_UNIMRCP_SDK_DIR (here the stand-in's headers
  play the server's development tree; BINARY_DIR/install-check/sdk holds it
  between runs) needs no GoogleTest (it is configured with GoogleTest out of
  reach, as on a machine without it; so is a stand-in build without tests),
  installs the plug-in into plugin/ and the samples of conf/
  into conf/. The module needs no stand-in library and carries no RUNPATH
  into a build tree; its entry points are exported.
- A second install keeps a configuration file that exists (an operator's
  edits) and puts back a sample that was removed.
- It puts the new module beside the one installed and renames it over: the
  name plugin/libnemrasynth.so only ever changes by that rename (never
  removed, created or written, so a server starting meanwhile loads either
  module whole), the installed file is a new inode, and a process that holds
  the older module (as a server that has loaded it) still reads its bytes.
Exit status 0 when every check holds; each failed check is printed.
"""
import ctypes
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

source, binary = sys.argv[1], sys.argv[2]
failures = []
SAMPLES = ["unimrcpserver.toml", "nemra_adjust.lua", "nemra_capture_name.lua"]
ENTRY_POINTS = ["mrcp_plugin_create", "mrcp_plugin_logger_set", "mrcp_plugin_log_source_set",
                "mrcp_plugin_version"]


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def run(*cmd, timeout=1200):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout)


def install(build, prefix):
    return run("cmake", "--install", build, "--prefix", prefix, timeout=120)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DirectoryWatch:
    """What happens to the names in one directory, by inotify."""
    EVENTS = {0x2: "modified", 0x40: "moved away", 0x80: "moved in", 0x100: "created",
              0x200: "removed"}
    OVERFLOW = 0x4000

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, os.fsencode(path), sum(self.EVENTS)) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def events(self, name):
        """The events on name since the watch began, in order (merged when
        the same event comes again at once), and then ends the watch."""
        found = []
        try:
            while True:
                try:
                    data = os.read(self.fd, 1 << 16)
                except BlockingIOError:
                    break
                at = 0
                while at < len(data):
                    _, mask, _, length = struct.unpack_from("iIII", data, at)
                    what = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                    at += 16 + length
                    if mask & self.OVERFLOW:
                        found.append("lost events")
                    for bit, event in self.EVENTS.items():
                        if mask & bit and what == name and (not found or found[-1] != event):
                            found.append(event)
        finally:
            os.close(self.fd)
        return found


work = tempfile.mkdtemp(prefix="nemra-install-")
try:
    # The stand-in build: refused, nothing installed.
    refused = os.path.join(work, "refused")
    r = install(binary, refused)
    check(r.returncode != 0, "the stand-in build's install succeeded:\n" + r.stdout)
    check("stand-in" in r.stdout and "NEMRA_UNIMRCP_SDK_DIR" in r.stdout
          and "NEMRA_INSTALL_STANDIN_PLUGIN" in r.stdout,
          "the refusal does not name the stand-in and both options:\n" + r.stdout)
    check(not os.path.exists(os.path.join(refused, "plugin"))
          and not os.path.exists(os.path.join(refused, "conf")),
          "the refused install left files in " + refused)

    # A build that makes no tests asks for no GoogleTest: configured here as if
    # it were not installed.
    no_gtest = "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
    r = run("cmake", "-S", source, "-B", os.path.join(work, "no-tests"),
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=OFF", no_gtest)
    check(r.returncode == 0,
          "configuring a stand-in build without tests needs GoogleTest:\n" + r.stdout[-4000:])

    # The SDK build, against a header tree only.
    sdk_build = os.path.join(binary, "install-check", "sdk")
    r = run("cmake", "-S", source, "-B", sdk_build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DNEMRA_UNIMRCP_SDK_DIR=" + os.path.join(source, "unimrcp_standin", "include"),
            no_gtest)
    check(r.returncode == 0, "configuring the SDK build failed:\n" + r.stdout[-4000:])
    if r.returncode == 0:
        r = run("cmake", "--build", sdk_build, "-j", "4", "--target", "nemrasynth")
        check(r.returncode == 0, "building the SDK build failed:\n" + r.stdout[-4000:])
    server = os.path.join(work, "server")
    if not failures:
        r = install(sdk_build, server)
        check(r.returncode == 0, "the SDK build's install failed:\n" + r.stdout)
        module = os.path.join(server, "plugin", "libnemrasynth.so")
        check(os.path.isfile(module), "no plugin/libnemrasynth.so")
        for name in SAMPLES:
            path = os.path.join(server, "conf", name)
            check(os.path.isfile(path) and read(path) == read(os.path.join(source, "conf", name)),
                  "conf/%s is not the sample" % name)
        toml = os.path.join(server, "conf", "unimrcpserver.toml")
        if os.path.exists(toml):
            check(stat.S_IMODE(os.stat(toml).st_mode) & 0o007 == 0,
                  "conf/unimrcpserver.toml (credentials) is readable by others")
        if os.path.isfile(module):
            dynamic = run("readelf", "-d", module).stdout
            check("standin" not in dynamic, "the module needs the stand-in:\n" + dynamic)
            check("RUNPATH" not in dynamic and "RPATH" not in dynamic,
                  "the module carries a library path:\n" + dynamic)
            exported = run("nm", "-D", "--defined-only", module).stdout.split()
            for symbol in ENTRY_POINTS:
                check(symbol in exported, "the module does not export " + symbol)
            undefined = run("nm", "-D", "--undefined-only", module).stdout
            check("mrcp_engine_channel_message_send" in undefined,
                  "the server's functions are not left to the server:\n" + undefined[:2000])

        # Again over the tree: an edited file stays, a removed sample comes back,
        # and the module goes in as a new file while the older one is held.
        if os.path.exists(toml) and os.path.isfile(module):
            with open(toml, "a", encoding="utf-8") as f:
                f.write("# edited by the operator\n")
            edited = read(toml)
            os.remove(os.path.join(server, "conf", "nemra_adjust.lua"))
            # An older module: other bytes than the build's.
            built = read(os.path.join(sdk_build, "src", "libnemrasynth.so"))
            older = built + b"older build"
            with open(module, "r+b") as f:
                f.write(older)
            held = open(module, "rb")
            try:
                held_inode = os.fstat(held.fileno()).st_ino
                watch = DirectoryWatch(os.path.join(server, "plugin"))
                r = install(sdk_build, server)
                check(r.returncode == 0, "the second install failed:\n" + r.stdout)
                events = watch.events("libnemrasynth.so")
                check(events == ["moved in"],
                      "plugin/libnemrasynth.so was not replaced by one rename: %s" % events)
                check(os.stat(module).st_ino != held_inode,
                      "the second install rewrote plugin/libnemrasynth.so in place")
                check(read(module) == built, "plugin/libnemrasynth.so is not the build's module")
                held.seek(0)
                check(held.read() == older,
                      "a process holding the older module no longer reads its bytes")
            finally:
                held.close()
            plugin_dir = os.listdir(os.path.join(server, "plugin"))
            check(plugin_dir == ["libnemrasynth.so"],
                  "plugin/ holds more than the module: %s" % plugin_dir)
            check(read(toml) == edited, "the second install overwrote conf/unimrcpserver.toml")
            check(os.path.isfile(os.path.join(server, "conf", "nemra_adjust.lua")),
                  "the second install did not put back conf/nemra_adjust.lua")
finally:
    shutil.rmtree(work, ignore_errors=True)

print("%d failed checks" % len(failures))
sys.exit(1 if failures else 0)
