# -*- coding: utf-8 -*-
# The control node's half of velmont.vlm318.vlm318_update: the whole pass of
# one host is one task. It runs the module; only when the module answers that
# the host needs the image and lacks it (status image_needed) does it send the
# image to the host and run the module once more with it. A host that is
# current, or already holds the image, receives nothing but the module.

from __future__ import annotations

from ansible.errors import AnsibleError
from ansible.plugins.action import ActionBase

MODULE = "velmont.vlm318.vlm318_update"


class ActionModule(ActionBase):
    # The temporary folder on the host is made only when the image is sent:
    # a host that is current costs one SSH command, the module's.
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("mode", "tool", "image", "image_version", "image_sha256", "force", "switches",
                             "emulate", "time_scale", "require_emulation"))

    def run(self, tmp=None, task_vars=None):
        super().run(tmp, task_vars)
        module_args = dict(self._task.args)
        image = module_args.pop("image", None)
        if image:
            # The module knows the image by its name and digest; the file stays here.
            module_args["image_name"] = image.rsplit("/", 1)[-1]
        result = self._execute_module(module_name=MODULE, module_args=module_args, task_vars=task_vars)
        if result.get("status") != "image_needed" or not image:
            return result

        try:
            source = self._find_needle("files", image)
        except AnsibleError as error:
            return dict(failed=True, status="failed", msg="the image %s: %s" % (image, error))
        remote_tmp = self._make_tmp_path()
        try:
            remote_image = self._connection._shell.join_path(remote_tmp, "image.bin")
            self._transfer_file(source, remote_image)
            self._fixup_perms2((remote_tmp, remote_image))
            module_args["image_source"] = remote_image
            result = self._execute_module(module_name=MODULE, module_args=module_args, task_vars=task_vars)
            result["image_copied"] = True
        finally:
            self._remove_tmp_path(remote_tmp)
        return result
