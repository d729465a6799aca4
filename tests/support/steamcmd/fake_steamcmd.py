#!/usr/bin/env python3
# A stand-in for SteamCMD that replays a transcript instead of talking to
# Steam. It reads the command line as SteamCMD does (+force_install_dir,
# +login, +app_update <app> [validate], +quit), prints the transcript's
# console lines, writes the files a real run writes (the app manifest below
# the install folder, lines appended to logs/content_log.txt in the working
# folder, the installed game files), and ends with the transcript's exit
# code. It can also stall (stop printing for a while, or for ever) or die
# (killed by a signal) after a given console line.
#
# The transcript is JSON, named by FAKE_STEAMCMD_TRANSCRIPT:
#   {"lines": ["Steam Console Client (c) Valve Corporation - version 1", ...],
#    "files": {"game.bin": "content", ...},            relative to the install folder
#    "copies": {"bin/server": "/abs/source", ...},      files copied there with their modes (binaries)
#    "manifest": {"buildid": "77", "depots": {"1001": "55"}, "fully_installed": true},
#    "content_log": ["[2024-01-01 10:00:00] AppID {app} update started", ...],
#    "stall_after": 3, "stall_seconds": 0,               0 stalls for ever
#    "die_after": 5,
#    "content_log_path": "Steam/logs/content_log.txt",   default logs/content_log.txt
#    "record_args": "/path",                              each run appends its arguments as one JSON line
#    "hold_fifo": "/path/to/fifo",                        after the files are written, wait on the FIFO: a
#                                                         test opens it for writing at the moment it chooses
#                                                         (the run is held there), and closing it ends the
#                                                         run unfinished (exit 1)
#    "exit": 0,
#    "workshop": {"files": {"Info.json": "{}", ...},      relative to the item's content folder
#                 "manifest": "77", "size": 12,           size defaults to the files' total bytes
#                 "lines": ["...", ...]}                  printed instead of the lines above
#   }
# With "+workshop_download_item <app> <item>" the run writes the item below
# <install folder, else the working folder>/steamapps/workshop/content/<app>/<item>
# and the app's Workshop manifest steamapps/workshop/appworkshop_<app>.acf,
# after printing the lines ("{item}" and "{content}" are replaced too). When
# the Workshop part has lines of its own, one transcript serves both tools:
# an item run prints those and writes no app files, an app run prints the
# top-level lines and writes no item.
# The transcript may also be given as the first argument "--transcript=PATH",
# for runs whose environment the caller does not choose.
# "{app}" in lines and content log lines is replaced by the app ID.
import json
import os
import shutil
import signal
import sys
import time


def parse_args(argv):
    install_dir, app_id, login = None, None, None
    item = None
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "+workshop_download_item" and i + 2 < len(argv):
            app_id, item = argv[i + 1], argv[i + 2]
            i += 3
        elif arg == "+force_install_dir" and i + 1 < len(argv):
            install_dir = argv[i + 1]
            i += 2
        elif arg == "+login" and i + 1 < len(argv):
            login = argv[i + 1]
            i += 2
        elif arg == "+app_update" and i + 1 < len(argv):
            app_id = argv[i + 1]
            i += 2
        else:
            i += 1
    return install_dir, app_id, login, item


def workshop_manifest_text(app_id, item, manifest, size):
    return "\n".join(['"AppWorkshop"', "{",
                      '\t"appid"\t\t"%s"' % app_id,
                      '\t"SizeOnDisk"\t\t"%d"' % size,
                      '\t"NeedsUpdate"\t\t"0"',
                      '\t"NeedsDownload"\t\t"0"',
                      '\t"WorkshopItemsInstalled"', "\t{",
                      '\t\t"%s"' % item, "\t\t{",
                      '\t\t\t"size"\t\t"%d"' % size,
                      '\t\t\t"timeupdated"\t\t"1700000000"',
                      '\t\t\t"manifest"\t\t"%s"' % manifest,
                      "\t\t}", "\t}", "}", ""])


def write_workshop(base, app_id, item, w):
    content = os.path.join(base, "steamapps", "workshop", "content", app_id, item)
    total = 0
    for rel, text in w.get("files", {}).items():
        path = os.path.join(content, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = text.encode("utf-8")
        total += len(data)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(content, exist_ok=True)
    path = os.path.join(base, "steamapps", "workshop", "appworkshop_%s.acf" % app_id)
    with open(path, "w", encoding="utf-8") as f:
        f.write(workshop_manifest_text(app_id, item, w.get("manifest", "1"), w.get("size", total)))
    return content


def manifest_text(app_id, install_dir, m):
    state = "4" if m.get("fully_installed", True) else "6"
    build = m.get("buildid", "1")
    lines = ['"AppState"', "{",
             '\t"appid"\t\t"%s"' % app_id,
             '\t"Universe"\t\t"1"',
             '\t"name"\t\t"Fake Dedicated Server"',
             '\t"StateFlags"\t\t"%s"' % state,
             '\t"installdir"\t\t"%s"' % os.path.basename(install_dir),
             '\t"buildid"\t\t"%s"' % build,
             '\t"UpdateResult"\t\t"0"',
             '\t"BytesToDownload"\t\t"0"',
             '\t"BytesDownloaded"\t\t"0"',
             '\t"BytesToStage"\t\t"0"',
             '\t"BytesStaged"\t\t"0"',
             '\t"TargetBuildID"\t\t"%s"' % build,
             '\t"InstalledDepots"', "\t{"]
    for depot, manifest in sorted(m.get("depots", {}).items()):
        lines += ['\t\t"%s"' % depot, "\t\t{", '\t\t\t"manifest"\t\t"%s"' % manifest, '\t\t\t"size"\t\t"1"', "\t\t}"]
    lines += ["\t}", "}", ""]
    return "\n".join(lines)


def main():
    argv = sys.argv[1:]
    path = os.environ.get("FAKE_STEAMCMD_TRANSCRIPT")
    if argv and argv[0].startswith("--transcript="):
        path = argv[0][len("--transcript="):]
        argv = argv[1:]
    with open(path, encoding="utf-8") as f:
        t = json.load(f)
    if t.get("record_args"):
        with open(t["record_args"], "a", encoding="utf-8") as f:
            f.write(json.dumps(argv) + "\n")
    install_dir, app_id, _, item = parse_args(argv)
    app_id = app_id or "0"
    content = ""
    lines = t.get("lines", [])
    # An item run of a transcript whose Workshop part speaks for itself
    # writes nothing of the app.
    item_only = item is not None and "lines" in t.get("workshop", {})
    if item is not None and "workshop" in t:
        # The item is on disk before the lines report it, as with the real tool.
        content = write_workshop(install_dir or os.getcwd(), app_id, item, t["workshop"])
        if item_only:
            lines = t["workshop"]["lines"]
    out = sys.stdout
    for n, line in enumerate(lines, start=1):
        out.write(line.replace("{app}", app_id).replace("{item}", item or "").replace("{content}", content) + "\n")
        out.flush()
        if t.get("die_after") == n:
            os.kill(os.getpid(), signal.SIGKILL)
        if t.get("stall_after") == n:
            seconds = t.get("stall_seconds", 0)
            if seconds:
                time.sleep(seconds)
            else:
                while True:
                    time.sleep(3600)
    if install_dir and not item_only:
        for rel, content in t.get("files", {}).items():
            path = os.path.join(install_dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
        for rel, source in t.get("copies", {}).items():
            path = os.path.join(install_dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copy(source, path)
        if "manifest" in t:
            path = os.path.join(install_dir, "steamapps", "appmanifest_%s.acf" % app_id)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(manifest_text(app_id, install_dir, t["manifest"]))
    if t.get("hold_fifo"):
        with open(t["hold_fifo"], "rb") as f:
            f.read()
        return 1
    if t.get("content_log"):
        log_path = t.get("content_log_path", os.path.join("logs", "content_log.txt"))
        os.makedirs(os.path.dirname(log_path), exist_ok=True)
        with open(log_path, "a", encoding="utf-8") as f:
            for line in t["content_log"]:
                f.write(line.replace("{app}", app_id) + "\n")
    return int(t.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
