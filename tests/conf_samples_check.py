#!/usr/bin/python3
"""The sample configuration of conf/ against the README.

Usage: conf_samples_check.py SOURCE_DIR

Every key of the README's configuration table ("## Configuration", rows
"| `key` | type | ...", several keys in one row allowed) is in
conf/unimrcpserver.toml with the type the table gives, and the sample has no
key the table does not list; the scripts it names exist in conf/; its default
synthesis parameters are a JSON object. Exit status 0 when all of it holds.
"""
import json
import os
import re
import sys
import tomllib

source = sys.argv[1]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED: " + what)


readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
section = readme.split("\n## Configuration\n", 1)[1].split("\n## ", 1)[0]
listed = {}
for line in section.splitlines():
    cells = [c.strip() for c in line.split("|")]
    if len(cells) < 4 or not cells[1].startswith("`"):
        continue
    for key in re.findall(r"`([a-z_.]+)`", cells[1]):
        listed[key] = cells[2]
check(len(listed) >= 10, "the README's configuration table was not found: %r" % listed)

with open(os.path.join(source, "conf", "unimrcpserver.toml"), "rb") as f:
    sample = tomllib.load(f)


def flatten(table, prefix=""):
    for name, value in table.items():
        if isinstance(value, dict):
            yield from flatten(value, prefix + name + ".")
        else:
            yield prefix + name, value


values = dict(flatten(sample))
types = {"string": str, "integer": int}
for key, kind in sorted(listed.items()):
    check(key in values, "conf/unimrcpserver.toml has no %s" % key)
    if key in values and kind in types:
        check(type(values[key]) is types[kind],
              "%s is %s in the sample, %s in the README" % (key, type(values[key]).__name__, kind))
for key in sorted(values):
    check(key in listed, "the README does not list the sample's key %s" % key)

for key in ("tts.params.adjust_script", "save.audio.filename_script"):
    path = values.get(key, "")
    check(path.startswith("conf/") and os.path.isfile(os.path.join(source, path)),
          "%s names %r, not a script of conf/" % (key, path))
try:
    check(isinstance(json.loads(values.get("tts.params.default", "")), dict),
          "tts.params.default is not a JSON object")
except ValueError as e:
    check(False, "tts.params.default is not JSON: %s" % e)

print("%d failed checks" % len(failures))
sys.exit(1 if failures else 0)
