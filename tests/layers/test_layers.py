"""The layers as the build enforces them, read from compile_commands.json.

Each source folder of the product may see only the include folders of its own
layer and of the layers below it; the network layer's private headers are
seen by the layer itself, its tests and the fuzz targets only. A folder that
appears on a compile line is what a file there could include, so a target
that exports too much shows up here even before anyone includes the header.
"""

import json
import os
import shlex
import unittest

SOURCE_DIR = os.path.realpath(os.environ["VL_SOURCE_DIR"])
BINARY_DIR = os.path.realpath(os.environ["VL_BINARY_DIR"])

NET_PRIVATE = "componentservice/net"
# Folder of a source file -> the tree's include folders its compile line may
# name. The longest matching folder decides.
ALLOWED = {
    "ipc": {"ipc", "include"},
    "config": {"config"},
    "components": {"include"},
    "componentservice/net": {"componentservice/net/include", NET_PRIVATE},
    "componentservice": {"componentservice", "componentservice/net/include", "ipc", "include",
                         "config"},
    "updater": {"updater", "ipc", "include", "config"},
    "tests/updater": {"updater", "ipc", "include", "config"},
    "fuzz/fuzz_updater_http.cpp": {"updater", "config"},
    "fuzz/fuzz_minisign.cpp": {"updater"},
}
PRODUCT = {"ipc", "config", "components", "componentservice/net", "componentservice", "updater"}
# Where the network layer's private folder may appear.
NET_PRIVATE_USERS = ("componentservice/net/", "tests/net/", "fuzz/")


def inside(path, folder):
    return folder is not None and (path == folder or path.startswith(folder + os.sep))


def sysroot(entry, argv):
    """The target's system root a cross compile line names (it may lie in
    the tree: an unpacked sysroot under build/), or None."""
    for i, arg in enumerate(argv):
        if arg.startswith("--sysroot="):
            root = arg[len("--sysroot="):]
        elif arg == "--sysroot" and i + 1 < len(argv):
            root = argv[i + 1]
        else:
            continue
        return os.path.realpath(os.path.join(entry["directory"], root))
    return None


def tree_include_dirs(entry):
    """The include folders of one compile line that lie in the source tree
    (relative to it), generated folders of the build tree and the target's
    system headers left out."""
    argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    system = sysroot(entry, argv)
    dirs = []
    args = iter(argv)
    for arg in args:
        path = None
        for flag in ("-I", "-isystem", "-iquote"):
            if arg == flag:
                path = next(args, None)
            elif arg.startswith(flag):
                path = arg[len(flag):]
            if path is not None:
                break
        if path is None:
            continue
        path = os.path.realpath(os.path.join(entry["directory"], path))
        if inside(path, BINARY_DIR) or inside(path, system):
            continue
        if inside(path, SOURCE_DIR):
            dirs.append(os.path.relpath(path, SOURCE_DIR))
    return dirs


def load_entries():
    with open(os.path.join(BINARY_DIR, "compile_commands.json")) as f:
        entries = json.load(f)
    out = []
    for e in entries:
        src = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if not src.startswith(SOURCE_DIR + os.sep):
            continue  # generated sources (moc, uic)
        out.append((os.path.relpath(src, SOURCE_DIR), e))
    return out


def rule_for(rel):
    best = None
    for folder in ALLOWED:
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


class IncludeFolders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.entries = load_entries()

    def test_each_layer_sees_only_itself_and_below(self):
        seen = set()
        for rel, e in self.entries:
            folder = rule_for(rel)
            if folder is None:
                continue
            seen.add(folder)
            extra = set(tree_include_dirs(e)) - ALLOWED[folder]
            with self.subTest(file=rel):
                line = e.get("command") or " ".join(e["arguments"])
                self.assertFalse(extra, f"{rel} is compiled with {sorted(extra)}:\n{line}")
        # A rule that matched nothing would pass silently; the test and fuzz
        # folders are not in every build.
        self.assertFalse(PRODUCT - seen, "product folders missing from compile_commands.json")

    def test_network_private_headers_stay_inside(self):
        for rel, e in self.entries:
            if rel.startswith(NET_PRIVATE_USERS):
                continue
            with self.subTest(file=rel):
                self.assertNotIn(NET_PRIVATE, tree_include_dirs(e))


if __name__ == "__main__":
    unittest.main()
