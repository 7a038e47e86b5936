"""The editors' syntax definition (editors/textmate) on the examples, the script fixtures and a
sample of every form: tokenized by vscode-textmate on the oniguruma engine, as editors do, every
character must get the scope of what the language makes of it. The two npm packages are
installed into a cache folder the first time; without node, npm or the npm registry the test is
skipped, saying why."""
import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GRAMMAR_DIR = os.path.join(ROOT, "editors", "textmate")
GRAMMAR = os.path.join(GRAMMAR_DIR, "vintorskript.tmLanguage.json")
CHECK = os.path.join(GRAMMAR_DIR, "check", "check_scopes.js")
PACKAGES = ["vscode-textmate@9.2.0", "vscode-oniguruma@2.0.1"]
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                     "vintor", "grammar-check")


def files():
    return (sorted(glob.glob(os.path.join(ROOT, "examples", "*.VintorSkript")))
            + sorted(glob.glob(os.path.join(ROOT, "tests", "script", "fixtures", "*.VintorSkript")))
            + [os.path.join(GRAMMAR_DIR, "check", "sample.VintorSkript")])


def engine():
    """The folder holding the packages, or the reason why there is none."""
    if not shutil.which("node") or not shutil.which("npm"):
        return None, "node and npm are needed for the grammar check and are not installed"
    modules = os.path.join(CACHE, "node_modules")
    if all(os.path.exists(os.path.join(modules, p.split("@")[0], "package.json")) for p in PACKAGES):
        return modules, None
    os.makedirs(CACHE, exist_ok=True)
    try:
        # Well inside the test's own time limit, so that an unreachable registry means a skip.
        proc = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--fetch-timeout=30000",
                               "--fetch-retries=1", "--prefix", CACHE] + PACKAGES,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=150,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None, "npm did not install %s within 150 s (registry unreachable?)" % " ".join(PACKAGES)
    if proc.returncode != 0:
        tail = proc.stdout.decode("utf-8", "replace").strip().splitlines()[-3:]
        return None, "npm could not install %s (registry unreachable?): %s" % (" ".join(PACKAGES),
                                                                              " / ".join(tail))
    return modules, None


def check(modules, grammar):
    env = dict(os.environ, NODE_PATH=modules)
    proc = subprocess.run(["node", CHECK, grammar] + files(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=env, timeout=120, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


class EditorGrammar(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.modules, why = engine()
        if cls.modules is None:
            raise unittest.SkipTest(why)

    def test_every_character_gets_the_scope_of_its_kind(self):
        rc, out = check(self.modules, GRAMMAR)
        self.assertEqual(rc, 0, out)
        for kind in ("keyword", "builtin", "game", "string", "comment", "declaration", "label",
                     "section", "directive", "notes", "number"):
            self.assertIn(" " + kind + " ", out.replace(",", " "), out)

    def test_a_grammar_that_misses_a_form_is_caught(self):
        with open(GRAMMAR, encoding="utf-8") as f:
            grammar = json.load(f)
        breakages = {
            "a keyword missing": lambda g: g["repository"]["keyword"].update(
                match=g["repository"]["keyword"]["match"].replace("|if)", ")")),
            "quotes that do not end at the comment cut": lambda g: g["repository"]["string-double"].update(
                patterns=[]),
            "no declarations": lambda g: g["repository"]["code"]["patterns"].remove({"include": "#declaration"}),
        }
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp, True)
        for what, breakage in breakages.items():
            with self.subTest(breakage=what):
                broken = json.loads(json.dumps(grammar))
                breakage(broken)
                path = os.path.join(tmp, "broken.json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(broken, f)
                rc, out = check(self.modules, path)
                self.assertEqual(rc, 1, out)


if __name__ == "__main__":
    unittest.main()
