#!/usr/bin/env python3
"""scripts/check-layers finds what breaks the layers, and only that.

Each case writes one source into a small platform/ tree of its own and runs
the checker on it; the checkout itself must pass too.
Usage: layer_rules_test.py CHECK_LAYERS_SCRIPT
"""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = None

# (file under platform/, its text, a piece of the finding expected, or None)
CASES = [
    ("decisions/pool.cpp", '#include "decisions/other.h"\n#include <map>\n#include <chrono>\n', None),
    ("decisions/pool.h", "#include <QObject>\n", "nothing of Qt"),
    ("decisions/pool.h", "#include <thread>\n", "no threads or I/O"),
    ("decisions/pool.h", "#include <mutex>\n", "no threads or I/O"),
    ("decisions/pool.cpp", "#include <cstdio>\n", "no threads or I/O"),
    ("decisions/invariants.cpp", "#include <cstdio>\n", None),
    ("decisions/pool.cpp", "#include <sys/socket.h>\n", "no system header"),
    ("decisions/pool.cpp", "#include <poll.h>\n", "no system header"),
    ("decisions/pool.cpp", "auto t = Clock::now();\n", "read no clock"),
    ("decisions/pool.cpp", "std::this_thread::yield();\n", "wait for nothing"),
    ("decisions/pool.cpp", '#include "sockets/address.h"\n', 'may not include "sockets/address.h"'),
    ("components/form.cpp", '#include "sockets/tcp_server.h"\n', "may not include"),
    ("components/form.cpp", '#include "desktop/live_hint.h"\n', "may not include"),
    ("components/form.cpp", '#include "decisions/pool.h"\n#include <QWidget>\n#include <thread>\n', None),
    ("sockets/tcp.cpp", '#include "components/exceptions.h"\n#include "decisions/pool.h"\n', None),
    ("sockets/tcp.cpp", '#include "desktop/live_hint.h"\n', "may not include"),
    ("desktop/notice.cpp", '#include "sockets/address.h"\n', "may not include"),
    ("desktop/notice.cpp", '#include "notice.h"\n', "names no layer folder"),
    ("stray.cpp", "\n", "not in a layer folder"),
]


def run_checker(root):
    return subprocess.run([CHECKER, "--root", str(root)], capture_output=True, text=True, timeout=60)


class LayerRules(unittest.TestCase):
    def test_each_case(self):
        for path, text, expected in CASES:
            with self.subTest(path=path, text=text), tempfile.TemporaryDirectory() as folder:
                source = pathlib.Path(folder) / "platform" / path
                source.parent.mkdir(parents=True)
                source.write_text(text)
                result = run_checker(folder)
                if expected is None:
                    self.assertEqual(result.returncode, 0, result.stdout)
                    self.assertEqual(result.stdout, "")
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(f"platform/{path}", result.stdout)
                    self.assertIn(expected, result.stdout)

    def test_the_checkout_keeps_its_layers(self):
        result = run_checker(pathlib.Path(CHECKER).resolve().parent.parent)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    CHECKER = sys.argv.pop(1)
    unittest.main()
