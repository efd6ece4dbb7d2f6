"""Every program that the shell scripts and the Python tests call, and every module outside the
standard library that the Python files import, is named in the table of scripts/install-deps.sh
(and so installed by it), or is part of every Debian system.

The check reads the sources, not the machine: a program installed here by hand does not hide a
missing line. Shell: the word in command position of each simple command, in command
substitutions too, past wrappers such as taskset and time. Python: the literal argv[0] of
subprocess calls, shutil.which("...") and literal paths of programs in /usr/bin or /usr/sbin.
"""
import ast
import os
import re
import sys
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
INSTALLER = os.path.join(REPO, "scripts", "install-deps.sh")
SCANNED = ("scripts", "tests", "bench", "fuzz", ".ci")

# What a Debian system has before install-deps.sh runs: bash and its builtins, and the commands
# of the essential packages (coreutils, findutils, grep, sed, mawk, util-linux, dpkg, libc-bin,
# diffutils, gzip, tar) and apt.
BASE = set("""
    . : [ alias bg break builtin cd command compgen complete continue declare dirs disown echo
    enable eval exec exit export false fg getopts hash help jobs kill let local mapfile popd
    printf pushd pwd read readarray readonly return set shift shopt source suspend test times
    trap true type typeset ulimit umask unalias unset wait
    bash sh env basename cat chmod chown cp cut date dd df dirname du expr head id install join ln
    ls md5sum mkdir mkfifo mktemp mv nohup nproc od paste readlink realpath rm rmdir seq sha256sum
    sleep sort split stat sync tail tee timeout touch tr tty uname uniq wc yes
    find xargs grep egrep sed awk mawk getconf taskset flock unshare nice diff cmp gzip tar
    dpkg dpkg-query dpkg-deb apt-get apt-cache
""".split())

KEYWORDS = {"if", "then", "else", "elif", "fi", "do", "done", "while", "until", "{", "}", "!",
            "time", "esac"}
REDIRECT = re.compile(r"\d*(<<<|<<-|<<|>>|<&|>&|&>>|&>|<>|>\||<|>)")
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=")
# Wrappers that run the command after their options: the options of each that take an argument,
# whether one further word (taskset's cpu list) comes before the command, and the options after
# which no command follows.
WRAPPERS = {
    "exec": ("a", 0, ""), "command": ("", 0, "vV"), "nohup": ("", 0, ""), "env": ("uC", 0, ""),
    "nice": ("n", 0, ""), "sudo": ("ugCDhpr", 0, "lvkK"), "$sudo": ("ugCDhpr", 0, "lvkK"),
    "time": ("fo", 0, ""), "timeout": ("sk", 1, ""), "taskset": ("", 1, "p"),
    "xargs": ("PInLdsaE", 0, ""),
}


def declared():
    """The programs and python3:modules named in the table of scripts/install-deps.sh (the lines
    of its quoted here-document)."""
    names = set()
    with open(INSTALLER) as f:
        text = f.read()
    table = text.split("<<'EOF'\n", 1)[1].split("\nEOF\n", 1)[0]
    for line in table.splitlines():
        words = line.split("#", 1)[0].split()
        names.update(words[1:])
    return names


class ShellScanner:
    """Finds the words in command position of a shell script. A small lexer: quotes, escapes,
    comments, here-documents, arrays, ${...}, $((...)), [[...]], case patterns and for lists
    are read past; $(...), `...` and <(...) are scanned as scripts of their own."""

    def __init__(self, text):
        self.text = text
        self.pos = 0
        self.line = 1
        self.heredocs = []
        self.commands = []  # (line, word)
        self.functions = set()
        self.pending = []

    # --- lexer: tokens are ("word", text, line) or ("op", text, line) --------------------------
    def peek_char(self, k=0):
        i = self.pos + k
        return self.text[i] if i < len(self.text) else ""

    def advance(self, n=1):
        for _ in range(n):
            if self.peek_char() == "\n":
                self.line += 1
            self.pos += 1

    def next_token(self):
        if self.pending:
            return self.pending.pop()
        while True:
            c = self.peek_char()
            if c in (" ", "\t"):
                self.advance()
            elif c == "\\" and self.peek_char(1) == "\n":
                self.advance(2)
            elif c == "#":
                while self.peek_char() not in ("", "\n"):
                    self.advance()
            else:
                break
        line = self.line
        if c == "":
            return ("op", "", line)
        if c == "\n":
            self.advance()
            self.read_heredocs()
            return ("op", "\n", line)
        redirect = REDIRECT.match(self.text, self.pos)
        if redirect and not self.text.startswith(("<(", ">("), redirect.start(1)):
            self.advance(redirect.end() - self.pos)
            op = redirect.group(1)
            if op in ("<<", "<<-"):
                _, delimiter, _ = self.next_token()
                quoted = any(q in delimiter for q in "'\"\\")
                self.heredocs.append((re.sub(r"['\"\\]", "", delimiter), op == "<<-", quoted))
                return ("op", "heredoc", line)
            return ("op", "redirect", line)
        if self.text.startswith("((", self.pos):
            self.skip_balanced("(", ")")
            return ("word", "((", line)
        for op in (";;&", ";;", ";&", "&&", "||", "|&", ";", "&", "|", "(", ")"):
            if self.text.startswith(op, self.pos):
                self.advance(len(op))
                return ("op", op, line)
        return ("word", self.read_word(), line)

    def read_word(self):
        start = self.pos
        while True:
            c = self.peek_char()
            if c == "" or c in " \t\n;&|<>()" and not self.text.startswith(("<(", ">("), self.pos):
                if c == "(" and re.fullmatch(r"[A-Za-z_]\w*\+?=", self.text[start:self.pos]):
                    self.read_array()
                    continue
                if self.pos == start:  # a character no token starts with
                    self.advance()
                return self.text[start:self.pos]
            if c == "\\":
                self.advance(2)
            elif c == "'":
                self.advance()
                while self.peek_char() not in ("'", ""):
                    self.advance()
                self.advance()
            elif c == '"':
                self.read_double_quoted()
            elif c in "<>" and self.peek_char(1) == "(":
                self.advance()
                self.read_substitution()
            elif c == "$" or c == "`":
                self.read_dollar()
            else:
                self.advance()

    def read_double_quoted(self):
        self.advance()
        while self.peek_char() not in ('"', ""):
            c = self.peek_char()
            if c == "\\":
                self.advance(2)
            elif c in "$`":
                self.read_dollar()
            else:
                self.advance()
        self.advance()

    def read_dollar(self):
        """At $ or a backtick: scans what they substitute."""
        if self.peek_char() == "`":
            self.advance()
            start, line = self.pos, self.line
            while self.peek_char() not in ("`", ""):
                self.advance(2 if self.peek_char() == "\\" else 1)
            self.scan_nested(self.text[start:self.pos], line)
            self.advance()
        elif self.text.startswith("$((", self.pos):
            self.advance()
            self.skip_balanced("(", ")")
        elif self.text.startswith("$(", self.pos):
            self.advance()
            self.read_substitution()
        elif self.text.startswith("${", self.pos):
            self.advance(2)
            depth = 1
            while depth and self.peek_char():
                c = self.peek_char()
                if c == "}":
                    depth -= 1
                    self.advance()
                elif c == '"':
                    self.read_double_quoted()
                elif c == "'":
                    self.advance()
                    while self.peek_char() not in ("'", ""):
                        self.advance()
                    self.advance()
                elif c in "$`":
                    self.read_dollar()
                else:
                    self.advance(2 if c == "\\" else 1)
        else:
            self.advance()

    def read_substitution(self):
        """At the "(" of $(...) or <(...): parses the commands inside, up to its ")"."""
        self.advance()
        self.parse(until_paren=True)

    def read_array(self):
        self.advance()
        while True:
            kind, text, _ = self.next_token()
            if kind == "op" and text in (")", ""):
                return

    def skip_balanced(self, open_, close):
        depth = 0
        while self.peek_char():
            c = self.peek_char()
            depth += c == open_
            depth -= c == close
            self.advance()
            if depth == 0:
                return

    def scan_nested(self, text, line):
        inner = ShellScanner(text)
        inner.line = line
        inner.parse()
        self.commands += inner.commands
        self.functions |= inner.functions

    def read_heredocs(self):
        """After a line that opened here-documents: reads past their bodies, scanning the
        substitutions of those whose delimiter is unquoted."""
        for delimiter, strip_tabs, quoted in self.heredocs:
            while self.peek_char():
                start, line = self.pos, self.line
                end = self.text.find("\n", start)
                end = len(self.text) if end < 0 else end
                body = self.text[start:end]
                self.pos = start
                for _ in range(end + 1 - start):
                    self.advance()
                if (body.lstrip("\t") if strip_tabs else body) == delimiter:
                    break
                if not quoted:
                    for m in re.finditer(r"\$\(([^()]*(\([^()]*\)[^()]*)*)\)", body):
                        self.scan_nested(m.group(1), line)
        self.heredocs = []

    # --- parser ---------------------------------------------------------------------------------
    def parse(self, until_paren=False):
        command_position = True
        wrapper = None  # (options with an argument, words before the command, stop options)
        cases = []  # per open case: "subject", "in", "pattern" or "body"
        depth = 0
        while True:
            kind, text, line = self.next_token()
            if kind == "op":
                if text == "":
                    return
                if text == ")" and cases and cases[-1] == "pattern":
                    cases[-1] = "body"
                    command_position = True
                    continue
                if text == ")" and until_paren and depth == 0:
                    return
                depth += (text == "(") - (text == ")")
                if text == "redirect":
                    self.next_token()
                if text in ("redirect", "heredoc"):
                    continue
                if text in (";;", ";&", ";;&") and cases:
                    cases[-1] = "pattern"
                command_position = text != ")"
                wrapper = None
                continue
            if cases and cases[-1] in ("subject", "in", "pattern"):
                state = cases[-1]
                if state == "subject":
                    cases[-1] = "in"
                elif state == "in":
                    cases[-1] = "pattern"
                elif text == "esac":
                    cases.pop()
                    command_position = False
                continue
            if not command_position:
                continue
            if wrapper is not None:
                takes_argument, before, stops = wrapper
                if text.startswith("-") and len(text) > 1:
                    if any(ch in stops for ch in text[1:]):
                        command_position = False
                    elif text[1:] in takes_argument and len(text) == 2:
                        self.next_token()
                    continue
                if before:
                    wrapper = (takes_argument, before - 1, stops)
                    continue
                wrapper = None
            if ASSIGNMENT.match(text):
                continue
            if text == "esac" and cases:
                cases.pop()
                command_position = False
                continue
            if text == "case":
                cases.append("subject")
                continue
            if text in ("for", "select"):
                while True:
                    kind, text, _ = self.next_token()
                    if kind == "op" and text in (";", "\n", ""):
                        break
                continue
            if text == "[[":
                while self.next_token()[1] not in ("]]", ""):
                    pass
                command_position = False
                continue
            if text == "function":
                self.functions.add(self.next_token()[1])
                continue
            if text in KEYWORDS:
                command_position = text not in ("fi", "done", "}", "esac")
                if text == "time":
                    wrapper = WRAPPERS["time"]
                continue
            # The next token tells a function definition from a command; the words it reads
            # may hold substitutions, whose commands come after this one.
            index = len(self.commands)
            following = self.next_token()
            if following[:2] == ("op", "("):
                closing = self.next_token()
                if closing[:2] == ("op", ")"):
                    self.functions.add(text)
                    continue
                self.pending.append(closing)
            self.pending.append(following)
            name = text.strip("'\"")
            key = name if name in WRAPPERS else os.path.basename(name)
            self.commands.insert(index, (line, name))
            if key in WRAPPERS and (name == key or name.startswith("/usr/bin/")):
                wrapper = WRAPPERS[key]
            else:
                command_position = False


def program_name(word):
    """The program a command word runs; None for a project file or a computed name."""
    if word == "((" or any(c in word for c in "$`\\*?"):
        return None
    if "/" in word:
        return os.path.basename(word) if word.startswith("/") else None
    return word


def python_calls(text):
    """(line, program) for each program a Python file runs, and (line, "python3:module") for each
    top-level module it imports."""
    found = []
    for node in ast.walk(ast.parse(text)):
        if isinstance(node, ast.Call):
            func = ast.unparse(node.func)
            args = node.args[:1] or [k.value for k in node.keywords if k.arg == "args"]
            if func.startswith("subprocess.") and args and isinstance(args[0], (ast.List, ast.Tuple)):
                first = args[0].elts[:1]
                if first and isinstance(first[0], ast.Constant) and isinstance(first[0].value, str):
                    found.append((first[0].lineno, first[0].value))
            if func == "shutil.which" and args and isinstance(args[0], ast.Constant):
                found.append((node.lineno, args[0].value))
        elif isinstance(node, ast.Constant) and isinstance(node.value, str) and \
                re.fullmatch(r"/usr/s?bin/[\w.+-]+", node.value):
            found.append((node.lineno, node.value))
        elif isinstance(node, ast.Import):
            found += [(node.lineno, "python3:" + a.name.split(".")[0]) for a in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            found.append((node.lineno, "python3:" + node.module.split(".")[0]))
    return found


def project_files():
    for top in SCANNED:
        for root, dirs, files in os.walk(os.path.join(REPO, top)):
            dirs[:] = [d for d in dirs if d not in ("corpus", "__pycache__")]
            for name in sorted(files):
                path = os.path.join(root, name)
                with open(path, errors="replace") as f:
                    text = f.read()
                if name.endswith(".py") or text.startswith("#!/usr/bin/python3"):
                    yield path, "python", text
                elif name.endswith(".sh") or re.match(r"#!.*\b(ba)?sh\b", text):
                    yield path, "shell", text


def undeclared():
    """'file:line: program' for every program or module that is neither declared nor part of
    the base system."""
    known = declared() | BASE | {"kvstore"}  # the program this project builds
    shell_functions = set()
    local_modules = set(sys.stdlib_module_names)
    calls = []
    for path, kind, text in project_files():
        relative = os.path.relpath(path, REPO)
        if kind == "shell":
            scanner = ShellScanner(text)
            scanner.parse()
            shell_functions |= scanner.functions
            calls += [(relative, line, program_name(word)) for line, word in scanner.commands]
        else:
            local_modules.add(os.path.splitext(os.path.basename(path))[0])
            calls += [(relative, line, program_name(word)) for line, word in python_calls(text)]
    known |= shell_functions | {"python3:" + m for m in local_modules}
    return [f"{path}:{line}: {program}" for path, line, program in calls
            if program and program not in known]


class ShellScannerTest(unittest.TestCase):
    def test_command_words(self):
        cases = [
            ("haproxy -q -D -f cfg || fail x", ["haproxy", "fail"]),
            ("a=1 b=$(ss -Htln | grep -q .) wrk -t2", ["ss", "grep", "wrk"]),
            ('x=${3:-$(cat "$d/size" 2>/dev/null || echo 3)}', ["cat", "echo"]),
            ('echo "port $(node_ports "$i" | cut -d" " -f1)"', ["echo", "node_ports", "cut"]),
            ("if ! kill -0 1; then curl -s; fi; done >f", ["kill", "curl"]),
            ("taskset -c 0-3 nginx -c f &\ntaskset -a -p -c 1 42", ["taskset", "nginx", "taskset"]),
            ("/usr/bin/time -f '%U' -o t taskset -c 1 wrk -t1", ["/usr/bin/time", "taskset", "wrk"]),
            ("$sudo apt-get install -y x\ncommand -v perf", ["$sudo", "apt-get", "command"]),
            ("packages=(\n  cmake haproxy\n)\nlist+=($(seq 3))", ["seq"]),
            ("case $1 in\n  start) go ;;\n  a | *) stop x ;;\nesac", ["go", "stop"]),
            ("for p in haproxy wrk; do echo; done", ["echo"]),
            ("cat >f <<CNF\nhaproxy x\nk=$(openssl rand 2)\nCNF\nsed x", ["cat", "openssl", "sed"]),
            ("cat <<'SQL'\n$(haproxy)\nSQL", ["cat"]),
            ("# haproxy\n[[ $a && -x b ]] || strace x  # nginx", ["strace"]),
            ("f() {\n  local n=$((a + 1))\n  ps -o stat=\n}", ["local", "ps"]),
            ("read -r a < <(mariadb -e x)", ["read", "mariadb"]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                scanner = ShellScanner(text)
                scanner.parse()
                self.assertEqual([word for _, word in scanner.commands], expected)

    def test_lines_and_functions(self):
        scanner = ShellScanner("a() {\n  b \\\n    c\n}\n\nfunction d {\n  haproxy\n}\n")
        scanner.parse()
        self.assertEqual(scanner.commands, [(2, "b"), (7, "haproxy")])
        self.assertEqual(scanner.functions, {"a", "d"})


class PythonScanTest(unittest.TestCase):
    def test_calls_and_imports(self):
        text = ("import os, jwt\nfrom selenium import webdriver\n"
                "subprocess.run(['mariadb', '-e', x])\nsubprocess.Popen(args=('openssl',))\n"
                "subprocess.run([SCRIPT, 'x'])\np = shutil.which('promtool')\n"
                "CHROMIUM = '/usr/bin/chromium'\n")
        self.assertEqual(sorted(python_calls(text)), [
            (1, "python3:jwt"), (1, "python3:os"), (2, "python3:selenium"), (3, "mariadb"),
            (4, "openssl"), (6, "promtool"), (7, "/usr/bin/chromium")])


class DeclaredTest(unittest.TestCase):
    def test_every_called_program_is_declared(self):
        missing = undeclared()
        if missing:
            self.fail("called, but no line of the table in scripts/install-deps.sh names it (add "
                      "the Debian package that provides it, with the program after it):\n  " +
                      "\n  ".join(missing))


if __name__ == "__main__":
    unittest.main()
