#!/usr/bin/env python3
"""The Debian package, as users get it: built by cpack from the build directory into a
temporary one, then checked from the outside with the tools Debian itself uses.

  - its file list holds the program, menu entry, icon, manual page, unit, options file and the
    documents Debian wants, with the right modes; its control data has the project's version,
    library dependencies found from the binary, /etc/default/calvoran as a conffile; the
    packaged program runs and gives that version, and the changelog's latest entry is for it;
  - lintian reports no error;
  - systemd-analyze accepts the unit as installed (offline, in a root made of this machine's
    units and the package's files) and finds it sandboxed;
  - the manual page renders without a warning and names every option of --help.

Environment: CALVORAN (the built program), CALVORAN_BUILD (its build directory, which holds
CPackConfig.cmake), CALVORAN_VERSION (the project version). Every tool it runs must be there:
scripts/deps installs them, and a missing one fails the test.
"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOOL_TIMEOUT = 120  # seconds, for each tool run
# systemd-analyze security: 0 is fully sandboxed, 10 is not at all. A service that only needs
# the network scores about 1.5; above 2 some protection has been lost.
MAX_EXPOSURE = 2.0

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(args, **kwargs):
    tool = args[0]
    if shutil.which(tool) is None:
        sys.exit(f"FAIL: {tool} is missing (scripts/deps installs it)")
    return subprocess.run(args, capture_output=True, text=True, timeout=TOOL_TIMEOUT, **kwargs)


def build_package(build_dir, out_dir, version):
    result = run(["cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                  "-B", out_dir])
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    deb = os.path.join(out_dir, f"calvoran_{version}_{arch}.deb")
    if result.returncode != 0 or not os.path.isfile(deb):
        print(result.stdout + result.stderr)
        made = os.listdir(out_dir) if os.path.isdir(out_dir) else []
        sys.exit(f"FAIL: cpack did not make {os.path.basename(deb)}: {made}")
    return deb


# path in the package -> its mode
EXPECTED_FILES = {
    "usr/bin/calvoran": "-rwxr-xr-x",
    "usr/share/applications/calvoran.desktop": "-rw-r--r--",
    "usr/share/icons/hicolor/scalable/apps/calvoran.svg": "-rw-r--r--",
    "usr/share/man/man1/calvoran.1.gz": "-rw-r--r--",
    "lib/systemd/system/calvoran.service": "-rw-r--r--",
    "etc/default/calvoran": "-rw-r-----",  # it may hold a parent proxy's password
    "usr/share/doc/calvoran/copyright": "-rw-r--r--",
    "usr/share/doc/calvoran/changelog.gz": "-rw-r--r--",
    "usr/share/doc/calvoran/README.md": "-rw-r--r--",  # the window's links open it
    "usr/share/lintian/overrides/calvoran": "-rw-r--r--",
}


def check_contents(deb, version):
    listing = run(["dpkg-deb", "-c", deb]).stdout
    entries = {}
    for line in listing.splitlines():
        fields = line.split(maxsplit=5)
        path = fields[5].removeprefix("./").split(" -> ")[0].rstrip("/")
        entries[path] = (fields[0], fields[1])
    for path, mode in EXPECTED_FILES.items():
        if path not in entries:
            fail(f"the package lacks {path}")
        elif entries[path] != (mode, "root/root"):
            fail(f"{path} is {entries[path]}, not ({mode}, root/root)")
    for path, (mode, owner) in entries.items():
        if mode.startswith("d") and (mode, owner) != ("drwxr-xr-x", "root/root"):
            fail(f"directory {path} is {mode} {owner}")

    fields = run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"]).stdout
    if f"Version: {version}\n" not in fields:
        fail(f"the package's version is not {version}:\n{fields}")
    # Found by dpkg-shlibdeps from the binary: Qt and the C++ runtime, with versions.
    for library in ("libc6 (>=", "libstdc++6 (>=", "libqt6core6 (>=", "libqt6widgets6 (>="):
        if library not in fields:
            fail(f"Depends lacks {library}...: {fields}")

    with tempfile.TemporaryDirectory() as control:
        run(["dpkg-deb", "-e", deb, control])
        with open(os.path.join(control, "conffiles")) as f:
            if f.read().split() != ["/etc/default/calvoran"]:
                fail("the conffiles are not just /etc/default/calvoran")
        for script in ("postinst", "prerm", "postrm"):
            syntax = run(["sh", "-n", os.path.join(control, script)])
            if syntax.returncode != 0:
                fail(f"{script}: {syntax.stderr}")


def check_program(root, version):
    """The stripped program in the package runs and knows its version."""
    result = run([os.path.join(root, "usr/bin/calvoran"), "--version"])
    if result.returncode != 0 or result.stdout != f"calvoran {version}\n":
        fail(f"the packaged calvoran --version gives {result.returncode}: {result.stdout!r}"
             f" {result.stderr!r}")


def check_changelog(root, version):
    with gzip.open(os.path.join(root, "usr/share/doc/calvoran/changelog.gz"), "rt") as f:
        first = f.readline()
    if not first.startswith(f"calvoran ({version}) "):
        fail(f"the changelog's latest entry is not for {version}: {first.strip()}")


def check_lintian(deb):
    result = run(["lintian", "--fail-on", "error", deb])
    print(result.stdout, end="")
    if result.returncode != 0 or re.search(r"^E: ", result.stdout, re.M):
        fail(f"lintian reports errors (status {result.returncode}):\n{result.stderr}")


def unit_root(root):
    """The package's files over a copy of this machine's units, which the unit's default
    dependencies (sysinit.target and on) need."""
    units = os.path.join(root, "lib/systemd/system")
    shutil.copytree("/lib/systemd/system", units, symlinks=True, dirs_exist_ok=True)
    return units


def check_unit(root):
    unit = os.path.join(root, "lib/systemd/system/calvoran.service")
    # verify reports an unknown key or an unparsable value on stderr and still exits 0.
    verify = run(["systemd-analyze", "verify", "--man=no", f"--root={root}", unit])
    if verify.returncode != 0 or verify.stderr.strip():
        fail(f"systemd-analyze verify (status {verify.returncode}):\n{verify.stderr}")
    security = run(["systemd-analyze", "security", "--offline=yes", f"--root={root}", unit])
    found = re.search(r"Overall exposure level for calvoran\.service: ([0-9.]+)",
                      security.stdout + security.stderr)
    if not found or float(found.group(1)) > MAX_EXPOSURE:
        weak = [line for line in security.stdout.splitlines() if line.startswith("\u2717")]
        fail(f"the unit's exposure is above {MAX_EXPOSURE}:\n" + "\n".join(weak) +
             (found.group(0) if found else security.stderr))

    with open(unit) as f:
        text = f.read()
    for line in ("ExecStart=/usr/bin/calvoran --headless $CALVORAN_OPTS",
                 "EnvironmentFile=-/etc/default/calvoran", "DynamicUser=yes",
                 "StateDirectory=calvoran", "Environment=XDG_CONFIG_HOME=%S/calvoran",
                 "Restart=on-failure"):
        if line not in text.splitlines():
            fail(f"the unit lacks {line}")


def help_options(program):
    """The options --help names: the first column of its option lines ("  -h, --help   show...")."""
    result = run([program, "--help"])
    if result.returncode != 0:
        fail(f"calvoran --help exits with {result.returncode}")
    options = set()
    for line in result.stdout.splitlines():
        if re.match(r"^ {1,4}-", line):  # an option, not a description that goes on
            column = re.split(r"\s{2,}", line.strip())[0]
            options.update(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", column))
    if "--help" not in options or "--port" not in options:
        fail(f"--help was not understood, options found: {sorted(options)}")
    return options


def check_manual(root, program):
    page = os.path.join(root, "usr/share/man/man1/calvoran.1.gz")
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="")
    result = run(["man", "--warnings", "-l", page], env=env)
    if result.returncode != 0 or result.stderr.strip():
        fail(f"man -l warns (status {result.returncode}):\n{result.stderr}")
    text = result.stdout
    for heading in ("SYNOPSIS", "OPTIONS", "FILES", "SIGNALS", "EXIT STATUS", "SECURITY"):
        if not re.search(rf"^{heading}$", text, re.M):
            fail(f"the manual page has no {heading} section")
    # The options that head an item of OPTIONS: the tag lines, less indented than their text.
    options_section = text.split("\nOPTIONS\n", 1)[-1].split("\nFILES\n", 1)[0]
    tags = [line.strip() for line in options_section.splitlines() if re.match(r"^ {1,8}-", line)]
    documented = set()
    for tag in tags:
        # Whole, in plain ASCII: a reader copies them from here.
        documented.update(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", tag))
    for option in sorted(help_options(program) - documented):
        fail(f"no item of the manual page's OPTIONS is {option} (items: {tags})")


def main():
    program = os.environ["CALVORAN"]
    build_dir = os.environ["CALVORAN_BUILD"]
    version = os.environ["CALVORAN_VERSION"]
    with tempfile.TemporaryDirectory(prefix="calvoran-package-") as tmp:
        deb = build_package(build_dir, os.path.join(tmp, "out"), version)
        print("built", os.path.basename(deb))
        root = os.path.join(tmp, "root")
        os.mkdir(root)
        unit_root(root)
        run(["dpkg-deb", "-x", deb, root])
        check_contents(deb, version)
        check_unit(root)
        check_program(root, version)
        check_changelog(root, version)
        check_manual(root, program)
        check_lintian(deb)
    if failures:
        sys.exit("the package checks failed: " + "; ".join(failures))
    print("package checks passed")


if __name__ == "__main__":
    main()
