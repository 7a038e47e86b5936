#!/usr/bin/env python3
"""The pages in a real browser: a relay serving the playground and the example games' pages,
a game server running tic-tac-toe and one running the chat room, and headless Chromium (Debian's
package) driven through its DevTools protocol by playwright-core (npm, kept in a cache folder):
two pages play tic-tac-toe to the end by clicking the board and both show the same final board
and result, a third page's playground table follows a chat. Screenshots are taken and read back
(tests/e2e/browser/play.mjs). Chromium is installed when missing; the test is skipped, saying
why, only where that cannot be done."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402
from gameserver_games_test import GameServerCase, RelayClient, wait  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
CHROMIUM = "/usr/bin/chromium"
# The driver, fetched once from npm into a cache folder; the version the tests were made with.
PLAYWRIGHT_VERSION = "1.64.1"
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                     "vintor-browser-test")
PLAYWRIGHT = os.path.join(CACHE, "node_modules", "playwright-core")


def run_quietly(command):
    """Runs a command; (succeeded, the tail of its output)."""
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, timeout=600)
    except (OSError, subprocess.TimeoutExpired) as e:
        return False, str(e)
    return done.returncode == 0, done.stdout.decode("latin-1")[-600:]


def missing_requirement():
    """Installs what is missing; the reason the test cannot run, or None."""
    if not shutil.which("node"):
        return "node is not installed (scripts/deps.sh --test installs nodejs)"
    if not os.access(CHROMIUM, os.X_OK):
        sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
        ok, out = run_quietly(sudo + ["apt-get", "install", "-y", "-qq", "chromium"])
        if not ok or not os.access(CHROMIUM, os.X_OK):
            return "Chromium is not installed and could not be installed: " + out.strip()
    if not os.path.isfile(os.path.join(PLAYWRIGHT, "package.json")):
        os.makedirs(CACHE, exist_ok=True)
        ok, out = run_quietly(["npm", "install", "--prefix", CACHE, "--no-audit", "--no-fund",
                               "playwright-core@" + PLAYWRIGHT_VERSION])
        if not ok:
            return "playwright-core could not be installed from npm: " + out.strip()
    return None


class Browser(GameServerCase):
    @classmethod
    def setUpClass(cls):
        why = missing_requirement()
        if why:
            raise unittest.SkipTest(why)

    def web_folder(self):
        """The pages with the JavaScript client beside them, as scripts/run.sh puts them."""
        folder = tempfile.mkdtemp(prefix="vintor-web-")
        self.addCleanup(shutil.rmtree, folder, True)
        pages = os.path.join(ROOT, "clients", "web")
        for name in os.listdir(pages):
            shutil.copy(os.path.join(pages, name), folder)
        shutil.copy(os.path.join(ROOT, "clients", "js", "vintor.js"), folder)
        return folder

    def test_two_pages_play_tic_tac_toe_and_the_playground_follows_a_chat(self):
        port = vp.free_port()
        home = self.home()
        vp.write_setting(home, "data.serverport", port)
        vp.write_setting(home, "data.webfolder", self.web_folder())
        self.launch(vp.RELAY, home)
        relay = self.wait_for_relay(port)
        for skript, name in (("tictactoe", "ttt"), ("chatroom", "chat"), ("cards", "cards")):
            _, out = self.start_gameserver(port, skript, name)
            out.wait("game created", 15)
        wait(lambda: relay.game("ttt") and relay.game("chat") and relay.game("cards"), 10,
             "the games on the relay")

        # VINTOR_BROWSER_SHOTS keeps the screenshots in a folder of one's choice.
        shots = os.environ.get("VINTOR_BROWSER_SHOTS")
        if shots:
            os.makedirs(shots, exist_ok=True)
        else:
            shots = tempfile.mkdtemp(prefix="vintor-shots-")
            self.addCleanup(shutil.rmtree, shots, True)
        env = dict(os.environ, RELAY_URL="http://127.0.0.1:%d" % port, CHROMIUM=CHROMIUM,
                   PLAYWRIGHT=PLAYWRIGHT, SHOTS=shots,
                   CLIENT=os.path.join(ROOT, "clients", "js", "vintor.js"))
        env.pop("DISPLAY", None)
        try:
            done = subprocess.run(["node", os.path.join(HERE, "browser", "play.mjs")], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=180)
        except subprocess.TimeoutExpired as e:
            self.fail("the browser did not finish: %s" % (e.output or b"").decode("latin-1"))
        output = done.stdout.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, output)
        self.assertIn("tic-tac-toe played to the end", output)
        self.assertIn("the playground's table followed the chat", output)
        self.assertIn("the card game was played in two pages", output)
        for name in ("tictactoe-x", "tictactoe-o", "cards-anna", "cards-bert", "playground"):
            self.assertTrue(os.path.getsize(os.path.join(shots, name + ".png")) > 0, name)

    def wait_for_relay(self, port):
        wait(lambda: vp.listening(port), 15, "the relay to listen on %d" % port)
        return RelayClient(port)


if __name__ == "__main__":
    unittest.main()
