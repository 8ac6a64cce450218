#!/usr/bin/python3
"""The source list that `scripts/install-deps --libuv-source` fetches through.

Usage: libuv_source_list_check.py SOURCE_DIR

`scripts/install-deps --print-source-list` prints the deb-src lines of that
private source list. Each case runs it with APT_CONFIG naming an apt
configuration of its own (a made-up mirror, in one-line and deb822 files of
sources.list.d and in sources.list, beside repositories that are not Debian's)
and checks that the lines are the Debian suites of this release at that mirror,
with their configured components, in the configuration's order, and nothing
else. A configuration with no
Debian suite of this release makes it fail with a message saying so. Needs no
network: apt only reads the configuration. Exit status 0 when every check
holds; each failed check is printed.
"""
import os
import subprocess
import sys
import tempfile

source = sys.argv[1]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED: " + what)


with open("/etc/os-release", encoding="utf-8") as f:
    release = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
codename = release.get("VERSION_CODENAME", "").strip('"')
if not codename:
    print("FAILED: no release name in /etc/os-release")
    sys.exit(1)
c = codename

# Repositories that are not Debian's suites of this release: a vendor's suite
# named after the release, a vendor's own suite, Debian's next release, and a
# vendor that uses the release's name with an area Debian does not have.
OTHERS_LIST = (
    f"deb https://vendor.invalid/apt cloud-sdk-{c} main\n"
    f"deb http://mirror.invalid/debian {c}-next main\n"
    f"deb [arch=amd64] https://docker.invalid/linux/debian {c} stable\n"
    f"deb-src http://mirror.invalid/debian {c}-backports main\n")
OTHERS_SOURCES = (
    "Types: deb\n"
    "URIs: https://node.invalid/node_20.x\n"
    "Suites: nodistro\n"
    "Components: main\n")

CASES = [
    {
        "name": "one-line sources.list.d file",
        "files": {
            "sources.list.d/mirror.list":
                f"deb http://mirror.invalid/debian {c} main contrib\n"
                f"deb http://mirror.invalid/debian {c}-updates main\n"
                f"deb http://mirror.invalid/debian-security {c}-security main\n",
            "sources.list.d/others.list": OTHERS_LIST,
        },
        "expect": [
            f"deb-src http://mirror.invalid/debian/ {c} main",
            f"deb-src http://mirror.invalid/debian/ {c} contrib",
            f"deb-src http://mirror.invalid/debian/ {c}-updates main",
            f"deb-src http://mirror.invalid/debian-security/ {c}-security main",
        ],
    },
    {
        "name": "deb822 sources.list.d file",
        "files": {
            "sources.list.d/mirror.sources":
                "Types: deb deb-src\n"
                "URIs: http://mirror.invalid/debian\n"
                f"Suites: {c} {c}-updates\n"
                "Components: main non-free-firmware\n"
                "\n"
                "Types: deb\n"
                "URIs: http://mirror.invalid/debian-security\n"
                f"Suites: {c}-security\n"
                "Components: main\n",
            "sources.list.d/others.sources": OTHERS_SOURCES,
            "sources.list.d/others.list": OTHERS_LIST,
        },
        "expect": [
            f"deb-src http://mirror.invalid/debian/ {c} main",
            f"deb-src http://mirror.invalid/debian/ {c} non-free-firmware",
            f"deb-src http://mirror.invalid/debian/ {c}-updates main",
            f"deb-src http://mirror.invalid/debian/ {c}-updates non-free-firmware",
            f"deb-src http://mirror.invalid/debian-security/ {c}-security main",
        ],
    },
    {
        "name": "sources.list, and a second mirror for the security suite",
        "files": {
            "sources.list": f"deb http://proxy.invalid:3142/debian {c} main\n",
            "sources.list.d/security.list":
                f"deb http://security.invalid/debian-security {c}-security main\n",
            "sources.list.d/others.sources": OTHERS_SOURCES,
        },
        "expect": [
            f"deb-src http://proxy.invalid:3142/debian/ {c} main",
            f"deb-src http://security.invalid/debian-security/ {c}-security main",
        ],
    },
    {
        "name": "no Debian suite of this release",
        "files": {
            "sources.list.d/others.list": OTHERS_LIST,
            "sources.list.d/others.sources": OTHERS_SOURCES,
        },
        "expect": None,
    },
    {
        "name": "this release's suites without the main area",
        "files": {
            "sources.list.d/mirror.list": f"deb http://mirror.invalid/debian {c} contrib\n",
        },
        "expect": None,
    },
]

script = os.path.join(source, "scripts", "install-deps")
for case in CASES:
    with tempfile.TemporaryDirectory() as tmp:
        for sub in ("sources.list.d", "apt.conf.d", "lists", "cache"):
            os.mkdir(os.path.join(tmp, sub))
        for name, text in case["files"].items():
            with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
                f.write(text)
        # Only this configuration: neither the machine's sources nor its
        # apt.conf.d are read.
        conf = os.path.join(tmp, "apt.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f'Dir::Etc::Main "{tmp}/apt.conf";\n'
                    f'Dir::Etc::Parts "{tmp}/apt.conf.d";\n'
                    f'Dir::Etc::SourceList "{tmp}/sources.list";\n'
                    f'Dir::Etc::SourceParts "{tmp}/sources.list.d";\n'
                    f'Dir::State::Lists "{tmp}/lists";\n'
                    f'Dir::Cache "{tmp}/cache";\n')
        env = dict(os.environ, APT_CONFIG=conf)
        run = subprocess.run([script, "--print-source-list"], env=env, capture_output=True,
                             text=True, timeout=60)
        what = case["name"]
        if case["expect"] is None:
            check(run.returncode != 0, f"{what}: exit status 0, printed {run.stdout!r}")
            check(run.stdout == "", f"{what}: printed {run.stdout!r}")
            check("no Debian" in run.stderr and codename in run.stderr,
                  f"{what}: the message does not say what is missing: {run.stderr!r}")
        else:
            check(run.returncode == 0,
                  f"{what}: exit status {run.returncode}: {run.stderr.strip()!r}")
            # In the configuration's order: where suites hold the same
            # version, apt-get source fetches it from the first.
            lines = run.stdout.splitlines()
            check(lines == case["expect"],
                  f"{what}: printed {lines!r}, expected {case['expect']!r}")

print("%d failed checks" % len(failures))
sys.exit(1 if failures else 0)
