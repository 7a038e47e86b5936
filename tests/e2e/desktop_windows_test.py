"""The desktop front-end as a person meets it: both programs on a virtual X display with a
window manager and its notification area, driven with the mouse and the keyboard (xdotool),
read through screenshots and the clipboard.

Skipped (exit 0) when the programs were built without the desktop front-end or when Xvfb,
xdotool, icewm, xclip, xwininfo, xprop or ImageMagick's import are missing. Screenshots go to
$VINTOR_SCREENSHOTS, or vintor-screenshots in the temporary folder, never into the source tree.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vintor_process as vp  # noqa: E402

TOOLS = ("Xvfb", "xdotool", "icewm", "xclip", "xwininfo", "xprop", "import")
SHOTS = os.environ.get("VINTOR_SCREENSHOTS") or os.path.join(tempfile.gettempdir(), "vintor-screenshots")
WAIT = 10.0  # seconds any single expected change may take


def missing_requirement():
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    if subprocess.run(["import", "-version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
        return "import is not ImageMagick's"
    for name in (vp.RELAY, vp.GAMESERVER):
        path = vp.program_path(name)
        if not os.path.exists(path):
            return "%s is not built" % name
        with open(path, "rb") as f:
            if b"libQt6Widgets" not in f.read():
                return "%s was built without the desktop front-end" % name
    return None


def wait_for(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Image:
    """A screenshot as RGB pixels (read from ImageMagick's PPM output)."""

    def __init__(self, ppm):
        parts = []
        pos = 0
        while len(parts) < 4:  # magic, width, height, maximum
            while ppm[pos:pos + 1].isspace():
                pos += 1
            end = pos
            while not ppm[end:end + 1].isspace():
                end += 1
            parts.append(ppm[pos:end])
            pos = end
        assert parts[0] == b"P6", parts[0]
        self.width, self.height = int(parts[1]), int(parts[2])
        self.pixels = ppm[pos + 1:pos + 1 + self.width * self.height * 3]

    def share(self, test, box=None):
        """The share of pixels in box (x0, y0, x1, y1) for which test(r, g, b) holds."""
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        hits = total = 0
        for y in range(max(0, y0), min(self.height, y1)):
            row = y * self.width * 3
            for x in range(max(0, x0), min(self.width, x1)):
                i = row + x * 3
                total += 1
                hits += test(self.pixels[i], self.pixels[i + 1], self.pixels[i + 2])
        return hits / total if total else 0.0

    def region(self, box):
        x0, y0, x1, y1 = box
        return b"".join(self.pixels[(y * self.width + x0) * 3:(y * self.width + x1) * 3] for y in range(y0, y1))


def black(r, g, b):
    return r < 40 and g < 40 and b < 40


def green(r, g, b):
    return g > 120 and r < 110 and b < 110


def yellow(r, g, b):
    return r > 150 and g > 150 and b < 110


def dark_grey(r, g, b):
    return 40 <= r <= 90 and 40 <= g <= 90 and 40 <= b <= 90 and abs(r - b) < 12


def light(r, g, b):
    return r > 170 and g > 170 and b > 170


class Desktop:
    """An X server with a window manager that has a notification area."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="vintor-desktop-")
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + WAIT
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            self.close()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self.runtime = os.path.join(self.home, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.wm = subprocess.Popen(["icewm"], env=self.env({"HOME": self.home}),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: '"icewm"' in self.tree() or "IceWM" in self.tree(), "the window manager")
        time.sleep(0.3)

    def env(self, extra=None):
        env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "SESSION_MANAGER"):
            env.pop(key, None)
        env.update({"DISPLAY": self.display, "XDG_RUNTIME_DIR": self.runtime,
                    "DBUS_SESSION_BUS_ADDRESS": "disabled:", "NO_AT_BRIDGE": "1"})
        env.update(extra or {})
        return env

    def close(self):
        for proc in (getattr(self, "wm", None), self.xvfb):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.home, True)

    def run(self, *args, check=True):
        out = subprocess.run(list(args), env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=WAIT)
        if check and out.returncode:
            raise AssertionError("%s failed: %s" % (args, out.stderr.decode(errors="replace")))
        return out.stdout.decode(errors="replace")

    def tree(self):
        return self.run("xwininfo", "-root", "-tree", check=False)

    def windows(self, wm_class):
        """(id, name, width, height, x, y) of the windows of a class, from the window tree."""
        found = []
        pattern = re.compile(r'^\s*(0x[0-9a-f]+) "(.*)": \("%s" "%s"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)'
                             % (re.escape(wm_class), re.escape(wm_class)))
        for line in self.tree().splitlines():
            m = pattern.match(line)
            if m:
                found.append((m.group(1), m.group(2), int(m.group(3)), int(m.group(4)), int(m.group(5)),
                              int(m.group(6))))
        return found

    def mapped(self, window):
        return "IsViewable" in self.run("xwininfo", "-id", window, check=False)

    def states(self, window):
        return self.run("xprop", "-id", window, "_NET_WM_STATE", check=False)

    def xdotool(self, *args):
        return self.run("xdotool", *args)

    def click(self, window, x, y, button=1):
        self.xdotool("mousemove", "--window", window, str(x), str(y), "click", str(button))

    def click_at(self, x, y, button=1):
        self.xdotool("mousemove", str(x), str(y), "click", str(button))

    def keys(self, *keys):
        self.xdotool("key", "--clearmodifiers", *keys)

    def activate(self, window):
        self.xdotool("windowactivate", "--sync", window)

    def shot(self, window, name):
        """Saves a PNG for people and returns the pixels for the test."""
        os.makedirs(SHOTS, exist_ok=True)
        self.run("import", "-window", window, os.path.join(SHOTS, name + ".png"))
        return Image(subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], env=self.env(), stdout=subprocess.PIPE,
                                    timeout=WAIT, check=True).stdout)

    def copied_text(self, window, x, y):
        """What a person gets by clicking into a text area, selecting all of it and copying."""
        self.click(window, x, y)
        self.keys("ctrl+a", "ctrl+c")
        return self.clipboard()

    def clipboard(self):
        time.sleep(0.15)
        return self.run("xclip", "-o", "-selection", "clipboard", check=False)


class Program:
    """One program on the desktop, with its own program folder."""

    def __init__(self, desktop, name, args=(), settings=None, home=None):
        self.desktop = desktop
        self.name = name
        self.home = home or vp.fresh_home()
        self.config = self.home.rstrip("/") + ".config"
        log = os.path.join(self.home, "log.txt")
        if os.path.exists(log):
            os.remove(log)  # readiness is read from this run's log
        for key, value in (settings or {}).items():
            vp.write_setting(self.home, key, value)
        env = desktop.env({"VINTOR_HOME": self.home, "XDG_CONFIG_HOME": self.config})
        self.proc = subprocess.Popen([vp.program_path(name), "-LOG2", *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        vp.wait_ready(self.home, WAIT * 2)
        self.title = "RelayServer" if name == vp.RELAY else "GameServer"

    def log(self):
        return (vp.read_file(os.path.join(self.home, "log.txt")) or b"").decode("latin-1")

    def wait_log(self, line):
        wait_for(lambda: ("Log: " + line + "\r\n") in self.log(), "log line " + repr(line))

    def window(self, title):
        found = wait_for(lambda: [w for w in self.desktop.windows(self.name) if w[1] == title], "window " + title)
        return found[0][0]

    def main_window(self):
        return self.window(self.title)

    def icon(self):
        """The notification icon: a small square window of ours docked in the notification area."""
        found = wait_for(lambda: [w for w in self.desktop.windows(self.name)
                                  if w[1] == self.name and 8 <= w[2] <= 64 and w[2] == w[3]], "notification icon")
        _, _, w, h, x, y = found[0]
        return x + w // 2, y + h // 2

    def open_icon_menu(self):
        before = {w[0] for w in self.desktop.windows(self.name)}
        x, y = self.icon()
        self.desktop.click_at(x, y, 3)
        found = wait_for(lambda: [w for w in self.desktop.windows(self.name)
                                  if w[0] not in before or (w[1] == self.name and w[2] > w[3] > 40)], "icon menu")
        return found[0]

    def icon_menu(self, entry):
        """Right click on the icon, then the entry (by its place among the four)."""
        menu = self.open_icon_menu()
        _, _, w, h, x, y = menu
        place = {"Zeigen": 0.11, "Optionen": 0.35, "Homepage": 0.61, "Programm beenden": 0.87}[entry]
        self.desktop.click_at(x + w // 2, y + int(h * place))

    def quit(self):
        self.icon_menu("Programm beenden")
        return self.ended()

    def ended(self, timeout=WAIT * 2):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError(self.name + " did not end")
        return self.proc.returncode, err.decode(errors="replace")

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        shutil.rmtree(self.home, True)
        shutil.rmtree(self.config, True)


def geometry(window):
    """The window's size and place on the screen, as xwininfo gives them ("640x360+5+24")."""
    m = re.search(r"-geometry (\S+)", DESKTOP.run("xwininfo", "-id", window, check=False))
    return m.group(1) if m else None


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


DESKTOP = None


def setUpModule():
    global DESKTOP
    reason = missing_requirement()
    if reason:
        print("skipping the desktop tests: " + reason)
        raise unittest.SkipTest(reason)
    DESKTOP = Desktop()


def tearDownModule():
    if DESKTOP:
        DESKTOP.close()


class DesktopTest(unittest.TestCase):
    def start(self, name, args=(), settings=None, home=None):
        program = Program(DESKTOP, name, args, settings, home)
        self.addCleanup(program.cleanup)
        return program

    def test_relay_menu_entry_starts_and_stops_the_server(self):
        port = vp.free_port()
        relay = self.start(vp.RELAY, settings={"data.serverport": port})
        window = relay.main_window()
        wait_for(lambda: DESKTOP.mapped(window), "the main window shown")
        before = DESKTOP.shot(window, "relay-main-window")
        menu_bar = (0, 0, before.width, 16)
        log_area = (0, 30, before.width - 30, before.height - 30)
        self.assertGreater(before.share(black, log_area), 0.95, "the log area is black")
        self.assertGreater(before.share(light, menu_bar), 0.5, "the menu bar has the desktop's look")

        DESKTOP.click(window, 30, 10)  # "start server"
        wait_for(lambda: port_open(port), "the relay listening on its port")
        relay.wait_log("start server on port %d" % port)
        time.sleep(0.2)  # drawn
        running = DESKTOP.shot(window, "relay-main-window-running")
        self.assertGreater(running.share(green, log_area), 0.0003, "the log line shows in green")
        self.assertNotEqual(before.region(menu_bar), running.region(menu_bar), "the menu entry's caption changed")
        self.assertIn("start server on port %d" % port, DESKTOP.copied_text(window, 200, 100))

        DESKTOP.click(window, 30, 10)  # "stop server"
        relay.wait_log("stop server")
        wait_for(lambda: not port_open(port), "the port closed")
        self.assertTrue(DESKTOP.copied_text(window, 200, 100).rstrip().endswith("stop server"))
        stopped = DESKTOP.shot(window, "relay-main-window-stopped")
        self.assertEqual(before.region(menu_bar), stopped.region(menu_bar), "the caption is start server again")

        rc, err = relay.quit()
        self.assertEqual(rc, 0, err)
        self.assertTrue(relay.log().endswith("Unloading now...\r\nExit\r\n"))

    def test_options_dialog_update_shows_substituted_port_and_opens_once(self):
        relay = self.start(vp.RELAY)
        relay.main_window()
        relay.icon_menu("Optionen")
        dialog = relay.window("Options")
        wait_for(lambda: DESKTOP.mapped(dialog), "the options dialog shown")
        shot = DESKTOP.shot(dialog, "relay-options")
        self.assertGreater(shot.share(black), 0.5, "black background")
        self.assertGreater(shot.share(green), 0.003, "green labels")
        self.assertGreater(shot.share(dark_grey), 0.03, "dark grey fields")
        self.assertGreater(shot.share(yellow), 0.001, "yellow field text")

        DESKTOP.activate(dialog)
        DESKTOP.keys("Tab", "ctrl+a")  # from max. Games-Count to Server-Port
        DESKTOP.xdotool("type", "abc")
        DESKTOP.keys("Tab", "space")  # "Update"
        wait_for(lambda: vp.read_file(os.path.join(relay.home, "data.serverport")) == b"10101\r\n", "port stored")
        DESKTOP.keys("shift+Tab", "ctrl+a", "ctrl+c")
        self.assertEqual(DESKTOP.clipboard(), "10101")

        # While the dialog is open its menu entry is disabled: no second dialog.
        menu = relay.open_icon_menu()
        DESKTOP.shot(menu[0], "icon-menu-options-disabled")
        _, _, w, h, x, y = menu
        DESKTOP.click_at(x + w // 2, y + int(h * 0.35))
        time.sleep(0.5)
        DESKTOP.keys("Escape")
        self.assertEqual(len([w for w in DESKTOP.windows(relay.name) if w[1] == "Options"]), 1)

        DESKTOP.activate(dialog)
        DESKTOP.keys("Escape")  # closes the dialog like "Close"
        wait_for(lambda: not [w for w in DESKTOP.windows(relay.name) if w[1] == "Options"], "the dialog closed")
        relay.icon_menu("Optionen")  # enabled again
        again = relay.window("Options")
        DESKTOP.activate(again)
        DESKTOP.keys("Tab", "ctrl+a", "ctrl+c")
        self.assertEqual(DESKTOP.clipboard(), "10101")

        relay.proc.send_signal(signal.SIGTERM)  # the shutdown closes the open dialog too
        rc, err = relay.ended()
        self.assertEqual(rc, 0, err)

    def test_hiding_and_showing_keep_the_window_state(self):
        relay = self.start(vp.RELAY)
        window = relay.main_window()
        wait_for(lambda: DESKTOP.mapped(window), "the main window shown")
        icon_x, icon_y = relay.icon()

        DESKTOP.activate(window)
        DESKTOP.keys("alt+F4")  # the window manager's close
        wait_for(lambda: not DESKTOP.mapped(window), "the window hidden by its close button")
        self.assertIsNone(relay.proc.poll(), "closing the window does not end the program")
        DESKTOP.xdotool("mousemove", str(icon_x), str(icon_y), "mousedown", "1")
        time.sleep(0.5)
        self.assertFalse(DESKTOP.mapped(window), "a press alone on the icon does nothing")
        DESKTOP.xdotool("mouseup", "1")
        wait_for(lambda: DESKTOP.mapped(window), "the window back after the release")

        DESKTOP.activate(window)
        DESKTOP.keys("alt+F10")  # maximise
        wait_for(lambda: "MAXIMIZED_HORZ" in DESKTOP.states(window), "the window maximised")
        DESKTOP.keys("alt+F9")  # minimise
        wait_for(lambda: not DESKTOP.mapped(window), "the minimised window hidden")
        DESKTOP.xdotool("mousemove", str(icon_x), str(icon_y), "click", "--repeat", "2", "--delay", "80", "1")
        wait_for(lambda: DESKTOP.mapped(window), "the window back after a double click")
        wait_for(lambda: "MAXIMIZED_HORZ" in DESKTOP.states(window), "the window maximised again")

        DESKTOP.keys("alt+F9")  # minimised when the program ends
        wait_for(lambda: not DESKTOP.mapped(window), "the minimised window hidden")
        rc, err = relay.quit()
        self.assertEqual(rc, 0, err)
        position = vp.read_file(os.path.join(relay.home, "MainForm.pos"))
        self.assertTrue(position.startswith(b"12"), position)  # visible, maximised
        self.assertTrue(position.endswith(b"\r\n"))

        # The next start puts it back as it was.
        again = self.start(vp.RELAY, home=relay.home)
        window = again.main_window()
        wait_for(lambda: DESKTOP.mapped(window), "the main window shown at the next start")
        wait_for(lambda: "MAXIMIZED_HORZ" in DESKTOP.states(window), "maximised at the next start")
        again.proc.send_signal(signal.SIGTERM)
        self.assertEqual(again.ended()[0], 0)

    def test_a_position_file_with_the_minimised_state_starts_shown_and_normal(self):
        for line in (b"11.1|.1_.4|.35", b"01.1|.1_.4|.35"):  # visible or hidden, minimised
            with self.subTest(line.decode()):
                home = vp.fresh_home()
                with open(os.path.join(home, "MainForm.pos"), "wb") as f:
                    f.write(line + b"\r\n")
                relay = self.start(vp.RELAY, home=home)
                window = relay.main_window()
                wait_for(lambda: DESKTOP.mapped(window), "the main window shown")
                self.assertNotIn("HIDDEN", DESKTOP.states(window))
                self.assertNotIn("MAXIMIZED", DESKTOP.states(window))
                # Shown for good: the window manager does not minimise it afterwards.
                time.sleep(0.5)
                self.assertTrue(DESKTOP.mapped(window), "still shown")
                rc, err = relay.quit()
                self.assertEqual(rc, 0, err)
                position = vp.read_file(os.path.join(home, "MainForm.pos"))
                self.assertTrue(position.startswith(b"10"), position)  # visible, normal

    def test_unmaximising_a_window_shown_again_gives_its_normal_geometry(self):
        relay = self.start(vp.RELAY)
        window = relay.main_window()
        wait_for(lambda: DESKTOP.mapped(window), "the main window shown")
        icon_x, icon_y = relay.icon()
        normal = wait_for(lambda: geometry(window), "the window's geometry")
        DESKTOP.activate(window)
        DESKTOP.keys("alt+F10")  # maximise
        wait_for(lambda: "MAXIMIZED_HORZ" in DESKTOP.states(window), "the window maximised")
        maximised = wait_for(lambda: geometry(window) != normal and geometry(window), "the maximised size")
        DESKTOP.keys("alt+F9")  # minimise, which hides it
        wait_for(lambda: not DESKTOP.mapped(window), "the minimised window hidden")
        DESKTOP.xdotool("mousemove", str(icon_x), str(icon_y), "click", "--repeat", "2", "--delay", "80", "1")
        wait_for(lambda: DESKTOP.mapped(window), "the window back")
        wait_for(lambda: "MAXIMIZED_HORZ" in DESKTOP.states(window), "the window maximised again")
        wait_for(lambda: geometry(window) == maximised, "the maximised size again")
        DESKTOP.activate(window)
        DESKTOP.keys("alt+F10")  # un-maximise
        wait_for(lambda: "MAXIMIZED_HORZ" not in DESKTOP.states(window), "the window in the normal state")
        wait_for(lambda: geometry(window) == normal, "the normal geometry back (not %s)" % (geometry(window),))
        relay.proc.send_signal(signal.SIGTERM)
        self.assertEqual(relay.ended()[0], 0)

    def test_return_in_an_options_field_presses_update(self):
        relay = self.start(vp.RELAY)
        relay.main_window()
        relay.icon_menu("Optionen")
        dialog = relay.window("Options")
        wait_for(lambda: DESKTOP.mapped(dialog), "the options dialog shown")
        DESKTOP.activate(dialog)
        DESKTOP.keys("Tab", "ctrl+a")  # from max. Games-Count to Server-Port
        DESKTOP.xdotool("type", "abc")
        DESKTOP.keys("Return")
        wait_for(lambda: vp.read_file(os.path.join(relay.home, "data.serverport")) == b"10101\r\n", "port stored")
        DESKTOP.keys("ctrl+a", "ctrl+c")  # the field still has the focus, refilled
        self.assertEqual(DESKTOP.clipboard(), "10101")
        self.assertEqual(len([w for w in DESKTOP.windows(relay.name) if w[1] == "Options"]), 1, "still open")
        relay.proc.send_signal(signal.SIGTERM)
        self.assertEqual(relay.ended()[0], 0)

    def test_background_start_shows_only_the_icon(self):
        port = vp.free_port()
        relay = self.start(vp.RELAY, ["-BACKGROUND", "-STARTSERVER"], {"data.serverport": port})
        wait_for(lambda: port_open(port), "the server started by the switch")
        x, y = relay.icon()
        window = relay.main_window()
        time.sleep(0.3)
        self.assertFalse(DESKTOP.mapped(window), "only the icon remains")
        DESKTOP.click_at(x, y)  # "Zeigen" by a left click
        wait_for(lambda: DESKTOP.mapped(window), "the window shown from the icon")
        self.assertIn("start server on port %d" % port, DESKTOP.copied_text(window, 200, 100))
        relay.proc.send_signal(signal.SIGTERM)
        self.assertEqual(relay.ended()[0], 0)

    def test_gameserver_menu_states_options_and_debug_window(self):
        relay_address = "127.0.0.1:%d" % vp.free_port()  # nothing answers there
        game = self.start(vp.GAMESERVER, ["-DEBUG"], {"data.relayserver": relay_address})
        window = game.main_window()
        debug = game.window("DebugForm")
        wait_for(lambda: DESKTOP.mapped(window) and DESKTOP.mapped(debug), "main and debug windows")

        DESKTOP.click(window, 30, 10)  # "start game"
        started = 'start game "unnamed game" with skript "standard" on relayserver "%s"' % relay_address
        game.wait_log(started)
        self.assertIn(started, DESKTOP.copied_text(window, 200, 100))
        DESKTOP.shot(window, "gameserver-main-window")
        DESKTOP.click(window, 30, 10)  # "stop game"
        game.wait_log("stop game")
        # Then "cancel removing game" while the removal waits for the relay, or "start game" once
        # it has been given up: either way the second click after it starts the game again.
        DESKTOP.click(window, 30, 10)
        time.sleep(0.5)
        DESKTOP.click(window, 30, 10)
        wait_for(lambda: game.log().count("Log: " + started) == 2, "the game started a second time")

        DESKTOP.activate(debug)
        shot = DESKTOP.shot(debug, "gameserver-debug-window")
        text_box = (20, 20, shot.width - 30, shot.height // 2 - 20)
        lists = (20, shot.height // 2 + 40, shot.width - 20, shot.height - 30)
        self.assertGreater(shot.share(black, text_box), 0.7, "the text box is black")
        self.assertGreater(shot.share(green, text_box), 0.003, "with green lines")
        self.assertLess(shot.share(light, lists), 0.99, "the lists have rows")
        text = DESKTOP.copied_text(debug, 200, 60)
        self.assertTrue(text.startswith("Programmstart\n"), text[:80])
        self.assertIn("Log: stop game", text)

        game.icon_menu("Optionen")
        dialog = game.window("Options")
        DESKTOP.shot(dialog, "gameserver-options")
        DESKTOP.activate(dialog)
        DESKTOP.keys("Tab", "Tab", "ctrl+a")  # Relay-Server, Skript-Name, Game-Name
        DESKTOP.xdotool("type", "  Chess Night  ")
        DESKTOP.keys("Tab", "Tab", "space")  # past SendData-Interval to "Update"
        wait_for(lambda: vp.read_file(os.path.join(game.home, "data.gamename")) == b"Chess Night\r\n", "name stored")
        DESKTOP.keys("shift+Tab", "shift+Tab", "ctrl+a", "ctrl+c")
        self.assertEqual(DESKTOP.clipboard(), "Chess Night")

        rc, err = game.quit()
        self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
