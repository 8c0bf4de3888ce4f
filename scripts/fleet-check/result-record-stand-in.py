#!/usr/bin/env python3
# TEST DOUBLE, used only by scripts/check-fleet.sh: stands in for a tool that
# writes its JSON result record itself (/J path). Installed as VLM318FWUpdate
# in an emulated host's tool folder, beside the real executable renamed
# VLM318FWUpdate.real; it runs the real one with every switch but "/J path"
# and writes the record (format_version 1) from what the real one leaves:
# its exit code, its last line and VLM318xVersion.txt of a /S /O read before
# and after. Goes once the tool writes the record itself.
import datetime
import json
import os
import subprocess
import sys

folder = os.path.dirname(os.path.realpath(__file__))
real = os.path.join(folder, "VLM318FWUpdate.real")
version_text = os.path.join(folder, "VLM318xVersion.txt")


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def run(switches):
    done = subprocess.run([real] + switches, cwd=folder, capture_output=True, text=True)
    lines = [line.strip() for line in (done.stdout + done.stderr).splitlines() if line.strip()]
    return done.returncode, lines


def versions(extra):
    if os.path.exists(version_text):
        os.unlink(version_text)
    code, lines = run(["/S", "/O"] + extra)
    found = []
    if os.path.exists(version_text):
        with open(version_text, encoding="ascii", errors="replace") as handle:
            found = [line.strip().split(":", 1)[1] for line in handle if ":" in line]
    return code, lines, found


def main():
    # Only ever an emulated board here.
    if not os.environ.get("VLM318_EMULATE"):
        sys.stderr.write("stand-in: VLM318_EMULATE is not set; refusing to run\n")
        return 3
    arguments = sys.argv[1:]
    if "/J" not in arguments or arguments.index("/J") + 1 >= len(arguments):
        os.execv(real, [real] + arguments)
    at = arguments.index("/J")
    record_path = arguments[at + 1]
    switches = arguments[:at] + arguments[at + 2:]
    upper = [s.upper() for s in switches]
    extra = [s for s in switches if s.upper() not in ("/S", "/O", "/R", "/V")]
    started = now()
    code, lines, before = versions(extra)
    after = None
    if "/O" not in upper:
        code, lines = run(switches)
        _, _, after = versions(extra)
    reason = lines[-1] if lines and code != 0 else ("no VLM318x controller found" if not before else "success")
    controllers = []
    for index, version in enumerate(before):
        now_running = after[index] if after and index < len(after) else None
        if "/O" in upper:
            outcome = "not_started"
        elif code != 0:
            outcome = "failed"
        elif "/V" in upper:
            outcome = "verified"
        else:
            outcome = "updated" if now_running and now_running != version else "already_current"
        controllers.append({"address": "controller %d" % index, "version_before": version,
                            "version_after": now_running, "outcome": outcome, "skip_reason": None,
                            "failed_step": "write" if outcome == "failed" else None,
                            "detail": reason if outcome == "failed" else outcome})
    record = {"format": "vlm318fwupdate-result", "format_version": 1, "tool_version": "stand-in",
              "image": None, "started": started, "ended": now(), "exit_code": code,
              "exit_name": "success" if code == 0 else "failure", "reason": reason,
              "silent": "/S" in upper, "verify_only": "/V" in upper, "controllers": controllers}
    with open(record_path + ".part", "w", encoding="utf-8") as handle:
        json.dump(record, handle)
    os.rename(record_path + ".part", record_path)
    return code


sys.exit(main())
