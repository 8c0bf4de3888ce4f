#!/usr/bin/python
# -*- coding: utf-8 -*-
# Runs VLM318FWUpdate on one host and returns its JSON result record.

from __future__ import annotations

DOCUMENTATION = r"""
module: vlm318_update
short_description: Update, verify or inventory the VLM318x controllers of a host
description:
  - Reads the versions the host's controllers run (C(/S /O /J)); when every
    controller already runs O(image_version) nothing more happens.
  - Otherwise runs the tool once without questions (C(/S /R /J) to update,
    C(/S /V /J) to verify) and returns the run's result record as the task's
    result. The record, not the tool's text, is the result.
  - C(changed) only when some controller's outcome is C(updated); C(failed)
    with the record's reason when the run's exit code is not 0.
  - In check mode only the versions are read.
  - When the image in the tool folder is missing or not the one named by
    O(image_sha256), nothing runs and C(image_needed) is true, so that the
    image is copied only to hosts that need an update. The action plugin of
    the same name then sends the image and runs the module again with
    O(image_source).
options:
  mode:
    description: update, verify or inventory (the read only).
    choices: [update, verify, inventory]
    default: update
    type: str
  tool:
    description: The executable; its folder is the tool folder.
    default: /opt/VLM318FWUpdate/VLM318FWUpdate
    type: path
  image_version:
    description: The version in the image, e.g. 120605_00_0B_00. Needed for update and verify.
    type: str
  image_name:
    description: The image's file name in the tool folder. Every other image there is removed before a run.
    type: str
  image_sha256:
    description: The image's SHA-256; a run only starts with exactly this image in the tool folder.
    type: str
  image:
    description: The image on the control node (the action plugin sends it where it is needed).
    type: path
  image_source:
    description: The image as sent to the host; checked against O(image_sha256), then put into the tool folder.
    type: path
  emulate:
    description: Tests only, the scenario file of an emulated board on the host (VLM318_EMULATE).
    type: path
  time_scale:
    description: Tests only, the emulated board's time scale (VLM318_TIME_SCALE).
    type: str
  require_emulation:
    description: Tests only, refuse to run without O(emulate).
    default: false
    type: bool
  force:
    description: Update even when every controller already runs O(image_version).
    default: false
    type: bool
  switches:
    description: More switches for every run, e.g. [/P, "3:0:0"].
    default: []
    type: list
    elements: str
author: Velmont firmware tools
"""

RETURN = r"""
record:
  description: The result record of the run (or of the read when nothing ran).
  type: dict
controllers:
  description: Per controller address, version_before, version_after, outcome, skip_reason, failed_step, detail.
  type: list
status:
  description: ok, current, would_update, updated, failed, no_controller, not_installed, image_needed.
  type: str
image_version:
  description: The image's version the host was compared with.
  type: str
"""

import hashlib
import json
import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule

RECORD_FORMAT_VERSION = 1
CONTROLLER_FIELDS = ("address", "version_before", "version_after", "outcome", "skip_reason", "failed_step", "detail")
MODE_SWITCHES = {"update": ["/S", "/R"], "verify": ["/S", "/V"]}
# The window is never wanted here; an emulated board (tests) comes from the emulate option.
TOOL_ENVIRONMENT = {"VLM318_UI": "console"}


def run_tool(module, tool, switches, environment):
    """Runs the tool with /J and returns (exit code, record or None, output)."""
    folder = os.path.dirname(tool)
    # A folder of our own (0700): nobody else can name or replace the record.
    private = tempfile.mkdtemp(prefix="vlm318-result.")
    record_path = os.path.join(private, "result.json")
    try:
        rc, out, err = module.run_command([tool] + switches + ["/J", record_path], cwd=folder,
                                          environ_update=environment)
        record = None
        try:
            with open(record_path, encoding="utf-8") as handle:
                record = json.load(handle)
        except (OSError, ValueError):
            pass
        return rc, record, (out + err).strip()
    finally:
        shutil.rmtree(private, ignore_errors=True)


def checked_record(module, rc, record, output, step):
    if not isinstance(record, dict) or record.get("format_version") != RECORD_FORMAT_VERSION:
        module.fail_json(msg="%s: the tool wrote no result record of format %d (exit code %d): %s"
                         % (step, RECORD_FORMAT_VERSION, rc, output.splitlines()[-1] if output else ""),
                         rc=rc, status="failed")
    return record


def controllers_of(record):
    return [{field: c.get(field) for field in CONTROLLER_FIELDS}
            for c in record.get("controllers") or [] if isinstance(c, dict)]


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def image_ready(folder, name, sha256):
    path = os.path.join(folder, name)
    if os.path.islink(path) or not os.path.isfile(path):
        return False
    return sha256 is None or sha256_of(path) == sha256.lower()


def install_image(module, folder, name, source, sha256):
    """Puts the sent image into the tool folder under its name, whole or not at all."""
    if sha256 and sha256_of(source) != sha256.lower():
        module.fail_json(msg="the image sent to the host is not the one named by image_sha256", status="failed")
    # A fresh file of our own (O_EXCL, no link followed), renamed over the name:
    # a link or a half-written file is never taken for the image.
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".vlm318-image.")
    try:
        with os.fdopen(handle, "wb") as target, open(source, "rb") as image:
            shutil.copyfileobj(image, target)
            os.fchmod(target.fileno(), 0o644)
        os.replace(temporary, os.path.join(folder, name))
    except OSError as error:
        os.unlink(temporary)
        module.fail_json(msg="the image could not be put into %s: %s" % (folder, error), status="failed")


def tool_environment(module, params):
    """The tool's environment: never the window; an emulated board only when named."""
    environment = dict(TOOL_ENVIRONMENT)
    if params["emulate"]:
        environment["VLM318_EMULATE"] = params["emulate"]
        if params["time_scale"]:
            environment["VLM318_TIME_SCALE"] = params["time_scale"]
    elif params["require_emulation"]:
        module.fail_json(msg="require_emulation is set and no emulated board is named (emulate)", status="failed")
    return environment


def remove_other_images(folder, name):
    """The tool takes the first image in name order: only ours may be there."""
    removed = []
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if (entry != name and entry.lower().endswith(".bin") and not entry.startswith("Config_")
                and os.path.isfile(path) and not os.path.islink(path)):
            os.unlink(path)
            removed.append(entry)
    return removed


def main():
    module = AnsibleModule(
        argument_spec=dict(
            mode=dict(type="str", default="update", choices=["update", "verify", "inventory"]),
            tool=dict(type="path", default="/opt/VLM318FWUpdate/VLM318FWUpdate"),
            image_version=dict(type="str"),
            image_name=dict(type="str"),
            image_sha256=dict(type="str"),
            force=dict(type="bool", default=False),
            switches=dict(type="list", elements="str", default=[]),
            image_source=dict(type="path"),
            emulate=dict(type="path"),
            time_scale=dict(type="str"),
            require_emulation=dict(type="bool", default=False),
        ),
        required_if=[("mode", "update", ("image_version", "image_name")),
                     ("mode", "verify", ("image_version", "image_name"))],
        supports_check_mode=True,
    )
    p = module.params
    tool = p["tool"]
    folder = os.path.dirname(tool)
    environment = tool_environment(module, p)
    if not os.path.isfile(tool):
        module.exit_json(changed=False, status="not_installed", controllers=[], msg="%s is not installed" % tool,
                         image_version=p["image_version"])

    rc, record, output = run_tool(module, tool, ["/S", "/O"] + p["switches"], environment)
    read = checked_record(module, rc, record, output, "reading the versions")
    controllers = controllers_of(read)
    result = dict(changed=False, rc=rc, record=read, controllers=controllers, image_version=p["image_version"],
                  tool_version=read.get("tool_version"), reason=read.get("reason"))
    if not controllers:
        module.fail_json(msg=read.get("reason") or "no VLM318x controller found", status="no_controller", **result)
    if rc != 0:
        module.fail_json(msg=read.get("reason") or "reading the versions failed", status="failed", **result)
    if p["mode"] == "inventory":
        module.exit_json(status="ok", **result)

    wanted = (p["image_version"] or "").upper()
    current = all((c.get("version_before") or "").upper() == wanted for c in controllers)
    if p["mode"] == "update" and current and not p["force"]:
        module.exit_json(status="current", **result)
    if module.check_mode:
        result["changed"] = p["mode"] == "update"
        module.exit_json(status="would_update" if p["mode"] == "update" else "would_verify", **result)
    if p["image_source"]:
        install_image(module, folder, p["image_name"], p["image_source"], p["image_sha256"])
    if not image_ready(folder, p["image_name"], p["image_sha256"]):
        module.exit_json(status="image_needed", image_needed=True, **result)

    result["removed_images"] = remove_other_images(folder, p["image_name"])
    rc, record, output = run_tool(module, tool, MODE_SWITCHES[p["mode"]] + p["switches"], environment)
    run = checked_record(module, rc, record, output, "the " + p["mode"])
    result.update(rc=rc, record=run, controllers=controllers_of(run), reason=run.get("reason"),
                  changed=any(c.get("outcome") == "updated" for c in run.get("controllers") or []))
    if rc != 0 or run.get("exit_code", rc) != 0:
        module.fail_json(msg=run.get("reason") or "the run failed", status="failed", **result)
    module.exit_json(status="updated" if result["changed"] else "ok", **result)


if __name__ == "__main__":
    main()
