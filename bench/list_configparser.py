#!/usr/bin/env python3
"""The "list" answer of registry_bench's registries (sort_by name, desc,
offset 0, limit 50, additional ["sync_shares"]) computed with configparser:
the yardstick of a plain script beside `vorn-webapi call`. Only for the
benchmark's registries (no escapes, one client per share, no status client).
"""
import configparser
import json
import sys


def main(path):
    parser = configparser.RawConfigParser(
        delimiters=("=",), comment_prefixes=("#", ";"), interpolation=None, empty_lines_in_values=False
    )
    parser.optionxform = str
    parser.read(path)
    names = {}
    shares = {}
    for section in parser.sections():
        if section.startswith("CLIENTID_"):
            names[section[len("CLIENTID_"):]] = parser.get(section, "ServerName", fallback="")
        elif section.startswith("SHARE_"):
            owner = parser.get(section, "RunningID", fallback="")
            if owner:
                shares.setdefault(owner, []).append(section[len("SHARE_"):])
    records = [
        {"additional": {"sync_shares": folders}, "id": cid, "name": names.get(cid, "")}
        for cid, folders in sorted(shares.items(), key=lambda item: item[0].encode())
    ]
    records.sort(key=lambda r: r["name"].casefold(), reverse=True)
    page = records[:50]
    # "total" is the size of the page, as the module answers it.
    data = {"clients": page, "offset": 0, "total": len(page)}
    # The host's envelope puts "success" first.
    print('{"success":true,"data":' + json.dumps(data, separators=(",", ":"), sort_keys=True) + "}")


if __name__ == "__main__":
    main(sys.argv[1])
