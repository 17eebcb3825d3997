"""The house's one-way rule, read from the code's own includes: each folder of src/ may
include only itself and the folders below it (cli, window -> document -> render -> analysis
-> measure -> platform). A file that reaches up or sideways fails, named with its line."""
import os
import re
import sys
import unittest

SOURCE = os.environ.get("NAPWATCH_SOURCE", os.path.join(os.path.dirname(__file__), ".."))

# What each folder may include besides itself. A document may carry rendered text (the
# advice's sentence beside its record), so document/ sits above render/.
MAY_INCLUDE = {
    "platform": set(),
    "measure": {"platform"},
    "analysis": {"measure", "platform"},
    "render": {"analysis", "measure", "platform"},
    "document": {"render", "analysis", "measure", "platform"},
    "window": {"document", "render", "analysis", "measure", "platform"},
    "cli": {"document", "render", "analysis", "measure", "platform"},
}
# The toolkits, only where the views live.
TOOLKIT = re.compile(r"#\s*include\s*<(Q[A-Za-z]+|windows\.h)>")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z_]+)/[^"]+"', re.M)


def violations(root):
    found = []
    src = os.path.join(root, "src")
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in MAY_INCLUDE:
            found.append(f"src/{folder}/: a folder the rule does not know")
            continue
        for dirpath, _, names in os.walk(path):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                file = os.path.join(dirpath, name)
                shown = os.path.relpath(file, root)
                with open(file, encoding="utf-8") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    target = match.group(1)
                    if target != folder and target not in MAY_INCLUDE[folder]:
                        line = text.count("\n", 0, match.start()) + 1
                        found.append(f"{shown}:{line}: {folder}/ includes {target}/")
                # Only the views and the platform's Windows backend may name a toolkit.
                if folder not in ("window", "platform", "cli") and not name.endswith("_windows.cpp"):
                    for m in TOOLKIT.finditer(text):
                        line = text.count("\n", 0, m.start()) + 1
                        found.append(f"{shown}:{line}: {folder}/ includes <{m.group(1)}>")
    return found


def graph(root):
    """Each folder's includes of the others, counted: {folder: {target: files}}."""
    edges = {}
    src = os.path.join(root, "src")
    for folder in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, folder)):
            continue
        targets = edges.setdefault(folder, {})
        for dirpath, _, names in os.walk(os.path.join(src, folder)):
            for name in names:
                if name.endswith((".h", ".cpp")):
                    with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                        for target in sorted(set(INCLUDE.findall(f.read())) - {folder}):
                            targets[target] = targets.get(target, 0) + 1
    return edges


def picture(root):
    """The house as its includes draw it, the highest folders first: each folder, the lines
    of code it holds, and the folders it includes (with how many of its files do)."""
    order = ["cli", "window", "document", "render", "analysis", "measure", "platform"]
    edges = graph(root)
    lines = []
    for folder in [f for f in order if f in edges] + sorted(set(edges) - set(order)):
        count = 0
        for dirpath, _, names in os.walk(os.path.join(root, "src", folder)):
            for name in names:
                with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                    count += sum(1 for _ in f)
        below = ", ".join(f"{t} ({n})" for t, n in sorted(edges[folder].items(), key=lambda e: order.index(e[0])
                                                            if e[0] in order else 99))
        lines.append(f"{folder + '/':10} {count:6} lines  -> {below or 'nothing of the program'}")
    return "\n".join(lines) + "\n"


class Layers(unittest.TestCase):
    def test_every_include_points_down(self):
        self.assertEqual(violations(SOURCE), [])

    def test_a_file_that_reaches_up_fails(self):
        # The rule itself, on a small tree of its own: an analysis file that includes render.
        import tempfile
        root = tempfile.mkdtemp()
        for folder, text in (("analysis", '#include "render/text.h"\n#include "measure/watch.h"\n'),
                             ("render", '#include "analysis/stats.h"\n'),
                             ("measure", "#include <QWidget>\n")):
            os.makedirs(os.path.join(root, "src", folder))
            with open(os.path.join(root, "src", folder, "a.cpp"), "w") as f:
                f.write(text)
        self.assertEqual(violations(root), ["src/analysis/a.cpp:1: analysis/ includes render/",
                                            "src/measure/a.cpp:1: measure/ includes <QWidget>"])


if __name__ == "__main__":
    # "layers.py --picture": the house as the includes draw it, for docs/architecture.md.
    if sys.argv[1:] == ["--picture"]:
        sys.stdout.write(picture(SOURCE))
        sys.exit(0)
    sys.exit(unittest.main())
