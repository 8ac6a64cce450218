#!/usr/bin/python3
"""Reads a shared-memory statistics file as another process would, and may
write a counter into it.

  stats_file.py PATH [NAME=VALUE ...]

Prints one JSON document with the file's header (magic, pid, count, file
name, description) and its items in table order (flags, name, offset of the
value in the file, value); each NAME=VALUE then stores VALUE into the 8-byte
value of the item NAME (little-endian, as on the writer's host). Exit status
2 when the file cannot be read or names no such item.
"""
import json
import struct
import sys


def text_at(data, offset):
    end = data.index(b"\0", offset)
    return data[offset:end].decode()


def read_layout(data):
    magic, pid, count, name_off, desc_off = struct.unpack_from("<IIIII", data, 0)
    items = []
    for i in range(count):
        d = 24 + 8 * i
        flags, name_rel, value_rel = struct.unpack_from("<HHH", data, d)
        size = 1 << ((flags >> 2) & 3)
        value_off = d + value_rel
        value = int.from_bytes(data[value_off:value_off + size], "little")
        items.append({"flags": flags, "name": text_at(data, d + name_rel),
                      "offset": value_off, "size": size, "value": value})
    return {"magic": magic, "pid": pid, "count": count, "file_name": text_at(data, name_off),
            "description": text_at(data, desc_off), "size": len(data), "items": items}


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = sys.argv[1]
    try:
        with open(path, "rb") as f:
            layout = read_layout(f.read())
    except (OSError, ValueError, struct.error) as e:
        print(e, file=sys.stderr)
        return 2
    by_name = {item["name"]: item for item in layout["items"]}
    with open(path, "r+b") as f:
        for arg in sys.argv[2:]:
            name, _, value = arg.partition("=")
            item = by_name.get(name)
            if item is None:
                print("no item " + name, file=sys.stderr)
                return 2
            f.seek(item["offset"])
            f.write(int(value).to_bytes(item["size"], "little"))
    print(json.dumps(layout))
    return 0


if __name__ == "__main__":
    sys.exit(main())
