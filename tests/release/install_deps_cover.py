#!/usr/bin/env python3
"""scripts/install-deps installs every tool that the two commands, the
release and the tests' shell scripts call, on a machine that holds no more
than a minimal Debian (its essential and required packages).

Each program the scripts start in a command's place (a line's first word,
after a pipe, ;, &&, ||, $( or (, after then, do, else, exec, xargs, env or
command -v, past any VAR=value) and that this machine finds on PATH is traced
to the Debian package that holds it (dpkg -S); that package must be one that
install-deps names, or a dependency of one of those (Depends and Pre-Depends,
followed through), or essential or required. Names the scripts define
themselves (functions) and shell builtins are not programs.

    install_deps_cover.py REPO
"""
import glob
import os
import re
import shutil
import subprocess
import sys

repo = sys.argv[1]
SCRIPTS = ["scripts/*", ".ci/run", "tests/release/*.sh", "tests/dump/*.sh"]
BUILTINS = set(subprocess.run(["bash", "-c", "compgen -b; compgen -k"], capture_output=True, text=True,
                              check=True).stdout.split())
POSITION = re.compile(r"(?:^|[|;&]|(?<![$(])\(|\$\((?!\()|\b(?:then|do|else|exec|xargs|env|command -v|!)\s)\s*"
                      r"(?:[A-Za-z_][A-Za-z0-9_]*=(?:\"[^\"]*\"|'[^']*'|\S*)\s+)*"
                      r"([A-Za-z][A-Za-z0-9+._-]*)(?=[\s;|&)<>]|$)")


def listed_packages():
    text = open(os.path.join(repo, "scripts/install-deps")).read()
    found = re.search(r"for pkg in (.*?); do", text, re.S)
    names = {word.split(":")[0] for word in found.group(1).replace("\\\n", " ").split()}
    if "need+=(npm)" in text:
        names.add("npm")
    return names


def called_programs():
    programs = {}
    for pattern in SCRIPTS:
        for path in glob.glob(os.path.join(repo, pattern)):
            text = open(path, errors="replace").read()
            functions = set(re.findall(r"^\s*([A-Za-z_][A-Za-z0-9_]*)\(\)", text, re.M))
            for line in text.splitlines():
                if line.lstrip().startswith("#"):
                    continue
                for name in POSITION.findall(line):
                    if name in BUILTINS or name in functions:
                        continue
                    where = shutil.which(name)
                    if where and os.path.realpath(where).startswith("/usr") and not where.startswith(repo):
                        programs.setdefault(name, (where, os.path.relpath(path, repo)))
    return programs


def installed():
    """name -> (dependencies, essential or required)"""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Depends}, ${Pre-Depends}\t${Essential}"
                          "\t${Priority}\t${Provides}\n"], capture_output=True, text=True, check=True).stdout
    packages, provided = {}, {}
    for line in out.splitlines():
        name, depends, essential, priority, provides = line.split("\t")
        alternatives = [[re.split(r"[ :(]", choice.strip())[0] for choice in group.split("|")]
                        for group in depends.split(",") if group.strip()]
        packages[name] = (alternatives, essential == "yes" or priority == "required")
        for virtual in provides.split(","):
            if virtual.strip():
                provided.setdefault(re.split(r"[ (]", virtual.strip())[0], []).append(name)
    return packages, provided


def closure(roots, packages, provided):
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for real in [name] + provided.get(name, []):
            for group in packages.get(real, ([], False))[0]:
                todo.extend(choice for choice in group if choice in packages or choice in provided)
            if real != name:
                todo.append(real)
    return seen


def owner(path):
    # Merged /usr: dpkg may know the file by its /bin or /sbin name.
    candidates = [path, os.path.realpath(path)]
    candidates += [c[len("/usr"):] for c in candidates if c.startswith("/usr/")]
    for candidate in candidates:
        done = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if done.returncode == 0:
            return done.stdout.split(":")[0].split(",")[0].strip()
    return None


packages, provided = installed()
base = {name for name, (_, base) in packages.items() if base}
covered = closure(listed_packages() | base, packages, provided)
missing = []
for name, (where, script) in sorted(called_programs().items()):
    package = owner(where)
    if package is None:
        missing.append("%s (%s, called by %s) belongs to no package" % (name, where, script))
    elif package in covered:
        print("ok: %s (%s) from %s" % (name, script, package))
    else:
        missing.append("%s (called by %s) comes from %s, which install-deps does not install" % (name, script, package))
for line in missing:
    print("FAIL: " + line)
sys.exit(1 if missing else 0)
