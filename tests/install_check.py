#!/usr/bin/python3
"""`cmake --install` into a temporary server tree.

Usage: install_check.py SOURCE_DIR BINARY_DIR

- The stand-in build (BINARY_DIR) refuses to install its plug-in, with a
  message that names the way out, and installs nothing.
- A build configured with -DNEMRA_UNIMRCP_SDK_DIR (here the stand-in's headers
  play the server's development tree; BINARY_DIR/install-check/sdk holds it
  between runs) installs the plug-in into plugin/ and the samples of conf/
  into conf/. The module needs no stand-in library and carries no RUNPATH
  into a build tree; its entry points are exported.
- A second install keeps a configuration file that exists (an operator's
  edits) and puts back a sample that was removed.
Exit status 0 when every check holds; each failed check is printed.
"""
import os
import shutil
import stat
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

    # The SDK build, against a header tree only.
    sdk_build = os.path.join(binary, "install-check", "sdk")
    r = run("cmake", "-S", source, "-B", sdk_build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DNEMRA_UNIMRCP_SDK_DIR=" + os.path.join(source, "unimrcp_standin", "include"))
    check(r.returncode == 0, "configuring the SDK build failed:\n" + r.stdout)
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

        # Again over the tree: an edited file stays, a removed sample comes back.
        if os.path.exists(toml):
            with open(toml, "a", encoding="utf-8") as f:
                f.write("# edited by the operator\n")
            edited = read(toml)
            os.remove(os.path.join(server, "conf", "nemra_adjust.lua"))
            r = install(sdk_build, server)
            check(r.returncode == 0, "the second install failed:\n" + r.stdout)
            check(read(toml) == edited, "the second install overwrote conf/unimrcpserver.toml")
            check(os.path.isfile(os.path.join(server, "conf", "nemra_adjust.lua")),
                  "the second install did not put back conf/nemra_adjust.lua")
finally:
    shutil.rmtree(work, ignore_errors=True)

print("%d failed checks" % len(failures))
sys.exit(1 if failures else 0)
