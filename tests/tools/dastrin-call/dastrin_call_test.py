"""build/bin/dastrin-call as a shell user meets it: what --help says, and a pipe whose reader has gone
(dastrin-call ... | head -1). SUITE_BIN_DIR names the build's programs."""
import os
import socket
import subprocess
import unittest

BIN = os.environ.get("SUITE_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../../build/bin"))
TOOL = os.path.join(BIN, "dastrin-call")


class HelpTest(unittest.TestCase):
    def test_help_shows_the_escapes_of_the_status_line(self):
        r = subprocess.run([TOOL, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The two escapes as a user types them, on one line.
        self.assertIn(r"(a line break in the text written as \n, a backslash as \\)", r.stdout)


class ClosedPipeTest(unittest.TestCase):
    def test_a_reader_that_went_away_ends_the_tool_quietly(self):
        # A loopback port that is bound but not listening refuses at once, so the call ends UNAVAILABLE and
        # prints its status line without a dastrin.
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            refused = "127.0.0.1:%d" % held.getsockname()[1]
            cases = [
                ("help", ["--help"]),
                ("operation list", ["--list"]),
                ("status line of a call", ["--addr", refused, "--timeout", "30", "GetLanguage"]),
            ]
            for what, args in cases:
                with self.subTest(what):
                    # The read end is closed before the tool starts: its first write meets a broken pipe.
                    r, w = os.pipe()
                    os.close(r)
                    try:
                        p = subprocess.run([TOOL, *args], stdout=w, stderr=subprocess.PIPE, text=True, timeout=60)
                    finally:
                        os.close(w)
                    self.assertEqual(p.stderr, "")
                    self.assertEqual(p.returncode, 1)


if __name__ == "__main__":
    unittest.main()
