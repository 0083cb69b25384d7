#!/usr/bin/env python3
"""tools/check-layers on small trees: an order it accepts, and each kind of fault it must name."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layers")

README = """# Relay

- Layers, bottom to top (an include points down):
  `Low` < `Mid` (`A` < `B`) < `Low/Top` < `High` < this folder's own files.
"""

# A tree whose includes all point down, within a folder, or come from tests.
CLEAN = {
    "Relay/README.md": README,
    "Relay/Low/Low.h": "#pragma once\n",
    "Relay/Low/Low.cpp": '#include "Relay/Low/Low.h"\n',
    "Relay/Mid/Mid.h": '#include "Relay/Mid/B/B.h"\n',
    "Relay/Mid/A/A.h": '#include "Relay/Low/Low.h"\n',
    "Relay/Mid/B/B.h": '#include "Relay/Mid/A/A.h"\n#include "Relay/Mid/Mid.h"\n',
    "Relay/Low/Top/Top.h": '#include "Relay/Mid/B/B.h"\n#include "Relay/Low/Low.h"\n',
    "Relay/High/High.cpp": '#include "Relay/Low/Top/Top.h"\n#include <vector>\n',
    "Relay/High/tests/HighTest.cpp": '#include "Relay/Run.h"\n',
    "Relay/Run.h": '#include "Relay/High/High.h"\n',
    "Shared/Base/Base.h": '#include "Shared/Base/Other.h"\n',
}


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as file:
                file.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayersTest(unittest.TestCase):
    def test_a_tree_whose_includes_point_down_passes(self):
        code, out = run(CLEAN)
        self.assertEqual((code, out), (0, ""))

    def test_each_fault_is_named_with_its_file_and_line(self):
        cases = [
            ("a folder includes one above it", "Relay/Low/Low.cpp",
             '#include "Relay/Low/Low.h"\n#include "Relay/High/High.h"\n',
             "Relay/Low/Low.cpp:2: includes Relay/High/High.h"),
            ("a subfolder includes a later sibling", "Relay/Mid/A/A.h",
             '#include "Relay/Mid/B/B.h"\n', "Relay/Mid/A/A.h:1: includes Relay/Mid/B/B.h"),
            ("a folder includes a subfolder placed above it", "Relay/Low/Low.h",
             '#include "Relay/Low/Top/Top.h"\n', "Relay/Low/Low.h:1: includes Relay/Low/Top/Top.h"),
            ("a component includes the run sequence", "Relay/High/High.cpp",
             '#include "Relay/Run.h"\n', "Relay/High/High.cpp:1: includes Relay/Run.h"),
            ("Shared/ includes Relay/", "Shared/Base/tests/BaseTest.cpp",
             '#include "Relay/Low/Low.h"\n', "Shared/Base/tests/BaseTest.cpp:1: includes Relay/Low/Low.h"),
            ("a folder the order does not name", "Relay/New/New.h", "#pragma once\n",
             "Relay/New/: not in the layer order"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                code, out = run({**CLEAN, path: text})
                self.assertEqual(code, 1)
                self.assertIn(expected, out)
                self.assertEqual(len(out.splitlines()), 1, out)

    def test_a_readme_without_the_order_fails(self):
        code, _ = run({**CLEAN, "Relay/README.md": "# Relay\n"})
        self.assertNotEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
