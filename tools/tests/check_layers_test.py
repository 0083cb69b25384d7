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

    def test_an_include_not_written_from_the_root_is_resolved_and_named(self):
        # Each reaches a file of the tree in another form than quoted from the root: named once for
        # its form, and once more where its target breaks the order.
        cases = [
            ("a relative include up the order", "Relay/Low/Low.cpp",
             '#include "../High/High.cpp"\n',
             ['Relay/Low/Low.cpp:1: includes "../High/High.cpp", which is Relay/High/High.cpp',
              "Relay/Low/Low.cpp:1: includes Relay/High/High.cpp, which lies above it"]),
            ("an angle-bracket include up the order", "Relay/Mid/A/A.h",
             "#include <Relay/Mid/B/B.h>\n",
             ["Relay/Mid/A/A.h:1: includes <Relay/Mid/B/B.h>, which is Relay/Mid/B/B.h",
              "Relay/Mid/A/A.h:1: includes Relay/Mid/B/B.h, which lies above it"]),
            ("Shared/ includes Relay/ by a relative path", "Shared/Base/Deep/Deeper/Base.h",
             '#include "../../../../Relay/Low/Low.h"\n',
             ['Shared/Base/Deep/Deeper/Base.h:1: includes "../../../../Relay/Low/Low.h", which is '
              "Relay/Low/Low.h",
              "Shared/Base/Deep/Deeper/Base.h:1: includes Relay/Low/Low.h; nothing under Shared/"]),
            ("a sibling named without its folder, down the order", "Relay/Low/Top/Top.h",
             '#include "Top.cpp"\n',
             ['Relay/Low/Top/Top.h:1: includes "Top.cpp", which is Relay/Low/Top/Top.cpp']),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                code, out = run({**CLEAN, "Relay/Low/Top/Top.cpp": "\n", path: text})
                self.assertEqual(code, 1)
                for line in expected:
                    self.assertIn(line, out)
                self.assertEqual(len(out.splitlines()), len(expected), out)

    def test_a_readme_without_the_order_fails(self):
        code, _ = run({**CLEAN, "Relay/README.md": "# Relay\n"})
        self.assertNotEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
