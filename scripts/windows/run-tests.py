#!/usr/bin/env python3
"""Runs the cross-built test programs under Wine, in a Wine prefix of their
own, and ends with the line "N passed, N failed" (exit status 1 when any
test failed).

Besides the test programs, tessaline.exe runs the smoke scripts
(scripts/windows/smoke/) with run, list and check on copies of the sample
school, and on a folder "año" holding "niño.dbf", beside the Linux build
doing the same: output, exit status and every file must be the same bytes.
The installer of the distribution (package.sh)
is installed silently into a Wine prefix of its own, its program run from
where it went, and uninstalled again.

Each program runs its tests in one process, as under CTest's discovery; a
test that outlives the per-test timeout, or a program that dies inside a
test, fails that test and the program starts again with the tests it has
not run yet.

  run-tests.py BUILD_DIR DEPS_PREFIX LINUX_BUILD_DIR [--timeout S] [--jobs N] [--filter GLOB]
"""
import argparse
import concurrent.futures
import fnmatch
import os
import queue
import re
import shutil
import subprocess
import tempfile
import sys
import threading
import time

RUN = re.compile(r"^\[ RUN      \] (\S+)")
OK = re.compile(r"^\[       OK \] (\S+)")
SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+)")
FAILED = re.compile(r"^\[  FAILED  \] (\S+) \(")


def windows_path(unix_path):
    """The path Wine's drive Z: gives a Unix path."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def list_tests(program, env):
    # Into a file, not a pipe: a process the program leaves behind would
    # keep a pipe open after the program ended.
    with tempfile.TemporaryFile() as out:
        subprocess.run(["wine", program, "--gtest_list_tests"], env=env, stdout=out,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=300)
        out.seek(0)
        text = out.read().decode(errors="replace")
    tests, suite = [], None
    for line in text.splitlines():
        if not line.strip() or line.startswith("Running main"):
            continue
        if not line.startswith(" "):
            suite = line.split()[0]
        else:
            tests.append(suite + line.split()[0])
    return tests


def filter_for(tests, all_tests):
    """A --gtest_filter naming `tests`: whole suites where all of one is left."""
    by_suite = {}
    for t in all_tests:
        by_suite.setdefault(t.split(".", 1)[0], []).append(t)
    wanted, parts = set(tests), []
    for suite, members in by_suite.items():
        left = [t for t in members if t in wanted]
        if len(left) == len(members):
            parts.append(suite + ".*")
        else:
            parts.extend(left)
    return ":".join(parts)


def run_program(program, env, timeout, pattern, log):
    name = os.path.relpath(program)
    if not os.path.exists(program):
        log(f"{name}: not built")
        return 0, [f"{name} (not built)"]
    tests = [t for t in list_tests(program, env) if fnmatch.fnmatch(t, pattern)]
    if not tests:
        log(f"{name}: no tests listed")
        return 0, [f"{name} (lists no tests)"]
    results = {}
    output = []
    while True:
        left = [t for t in tests if t not in results]
        if not left:
            break
        proc = subprocess.Popen(["wine", program, "--gtest_filter=" + filter_for(left, tests),
                                 "--gtest_color=no"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True,
                                errors="replace", cwd=os.path.dirname(program))
        lines = queue.Queue()
        threading.Thread(target=lambda: ([lines.put(l) for l in proc.stdout], lines.put(None)),
                         daemon=True).start()
        current, started, ended = None, time.monotonic(), None
        while True:
            try:
                line = lines.get(timeout=1)
            except queue.Empty:
                # A process the program started may hold the pipe open after
                # the program ended: a few seconds for the last lines, then on.
                if proc.poll() is not None:
                    ended = ended or time.monotonic()
                    if time.monotonic() - ended > 5:
                        break
                if current and time.monotonic() - started > timeout:
                    proc.kill()
                    output.append(f"*** {current}: no result after {timeout} s, stopped\n")
                    results[current] = False
                    current = None
                continue
            if line is None:
                break
            output.append(line)
            if m := RUN.match(line):
                current, started = m.group(1), time.monotonic()
            elif (m := OK.match(line)) or (m := SKIPPED.match(line)):
                results[m.group(1)] = True
                current = None
            elif m := FAILED.match(line):
                results[m.group(1)] = False
                current = None
        rc = proc.wait()
        if current:  # died inside a test
            output.append(f"*** {current}: the program ended inside it (exit {rc})\n")
            results[current] = False
        elif rc != 0 and not [t for t in left if t in results]:
            # Ended before its first test: every test it would have run fails.
            output.append(f"*** {name} ended with exit {rc} before running a test\n")
            for t in left:
                results[t] = False
    failed = [f"{name}: {t}" for t in tests if not results.get(t)]
    passed = len(tests) - len(failed)
    with open(program + ".wine.log", "w") as f:
        f.writelines(output)
    log(f"{name}: {passed} passed, {len(failed)} failed (output: {name}.wine.log)")
    return passed, failed


HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def folder_bytes(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def command_line_tests(build, linux_build, env, log):
    """The same commands through tessaline.exe under Wine and the Linux build."""
    school = os.path.join(REPO, "examples", "escuela")
    smoke = os.path.join(HERE, "smoke")

    def school_copy(dest):
        os.makedirs(dest)
        for f in os.listdir(school):
            if f.rsplit(".", 1)[-1].lower() in ("db", "px", "mb", "dbf"):
                shutil.copy(os.path.join(school, f), dest)

    def unicode_copy(dest):
        os.makedirs(dest)
        shutil.copy(os.path.join(school, "mvtpptal.dbf"), os.path.join(dest, "niño.dbf"))

    cases = [
        ("CommandLine.SchoolYearRun", "escuela", school_copy, ["run", "school-year.sql"]),
        ("CommandLine.SchoolListing", "escuela", school_copy, ["list", "listing.sql"]),
        ("CommandLine.SchoolCheck", "escuela", school_copy, ["check"]),
        ("CommandLine.UnicodeFolderAndTable", "año", unicode_copy, ["run", "unicode-names.sql"]),
    ]
    passed, failed = 0, []
    scratch = tempfile.mkdtemp(prefix="tessaline-windows-")
    try:
        for name, folder, make, command in cases:
            if not fnmatch.fnmatch(name, env.get("TEST_FILTER", "*")):
                continue
            results = {}
            for side in ("linux", "windows"):
                dest = os.path.join(scratch, name, side, folder)
                make(dest)
                script = [os.path.join(smoke, command[1])] if len(command) > 1 else []
                if side == "linux":
                    argv = [os.path.join(linux_build, "tessaline"), command[0], dest] + script
                else:
                    argv = ["wine", os.path.join(build, "tessaline.exe"), command[0],
                            windows_path(dest)] + [windows_path(p) for p in script]
                r = subprocess.run(argv, env=env, capture_output=True, timeout=300)
                # Paths in messages differ by their drive only.
                text = r.stdout.replace(windows_path(dest).encode(), b"FOLDER").replace(dest.encode(), b"FOLDER")
                results[side] = (r.returncode, text, folder_bytes(dest))
            problems = []
            if results["linux"][0] != results["windows"][0]:
                problems.append(f"exit {results['windows'][0]}, Linux {results['linux'][0]}")
            if results["linux"][1] != results["windows"][1]:
                problems.append("output differs:\n" + results["windows"][1].decode(errors="replace") +
                                "\nLinux:\n" + results["linux"][1].decode(errors="replace"))
            lf, wf = results["linux"][2], results["windows"][2]
            for f in sorted(set(lf) | set(wf)):
                if lf.get(f) != wf.get(f):
                    problems.append(f"{f} differs" if f in lf and f in wf else
                                    f"{f} only in the {'Linux' if f in lf else 'Windows'} run")
            for p in problems:
                log(f"{name}: {p}")
            if problems:
                failed.append(name)
            else:
                passed += 1
        log(f"command line beside Linux: {passed} passed, {len(failed)} failed")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return passed, failed


def installer_test(build, env, log):
    """Installs dist/*-setup.exe with /S, checks what it left, uninstalls."""
    name = "Installer.SilentInstallRunUninstall"
    setups = [f for f in os.listdir(os.path.join(build, "dist")) if f.endswith("-setup.exe")] \
        if os.path.isdir(os.path.join(build, "dist")) else []
    if not setups:
        log(f"{name}: FAILED, no installer in {build}/dist")
        return 0, [name + " (no installer built)"]
    env = dict(env, WINEPREFIX=os.path.join(build, "wine-prefix-installer"))
    problems = []
    try:
        run_installer(build, setups[0], env, problems)
    except (subprocess.SubprocessError, OSError) as e:
        problems.append(f"stopped: {e}")
    finally:
        subprocess.run(["wineserver", "-k"], env=env)
    for p in problems:
        log(f"{name}: {p}")
    log(f"{name}: {'FAILED' if problems else 'passed'}")
    return (0, [name]) if problems else (1, [])


def run_installer(build, setup, env, problems):
    """Installs, looks at what went where, runs it, uninstalls."""
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-p"], env=env, **quiet)
    subprocess.run(["wineboot", "-i"], env=env, **quiet)
    drive_c = os.path.join(env["WINEPREFIX"], "drive_c")
    target = os.path.join(drive_c, "Program Files", "Tessaline")
    r = subprocess.run(["wine", os.path.join(build, "dist", setup), "/S"], env=env,
                       capture_output=True, timeout=300)
    if r.returncode != 0:
        problems.append(f"the installer ended with {r.returncode}")
    for f in ["tessaline.exe", "tessaline-window.exe", "tessaline.conf", "Qt6Core.dll",
              "platforms/qwindows.dll", "uninstall.exe", "escuela/estudiantes.db"]:
        if not os.path.exists(os.path.join(target, f)):
            problems.append(f"not installed: {f}")
    menu = os.path.join(drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu",
                        "Programs", "Tessaline", "Tessaline.lnk")
    if not os.path.exists(menu):
        problems.append("no Start-menu entry")
    reg = subprocess.run(["wine", "reg", "query",
                          r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessaline",
                          "/v", "DisplayVersion", "/reg:64"], env=env, capture_output=True, text=True,
                         errors="replace")
    if "DisplayVersion" not in reg.stdout:
        problems.append("no version in the uninstall entry")
    # The installed program, on the installed sample.
    r = subprocess.run(["wine", os.path.join(target, "tessaline.exe"), "check",
                        "C:\\Program Files\\Tessaline\\escuela"], env=env, capture_output=True,
                       text=True, errors="replace", timeout=120)
    if r.returncode != 0 or "OK" not in r.stdout:
        problems.append(f"tessaline.exe check on the sample: exit {r.returncode}: {r.stdout}{r.stderr}")
    subprocess.run(["wine", os.path.join(target, "uninstall.exe"), "/S"], env=env,
                   capture_output=True, timeout=300)
    # The uninstaller runs from a copy of itself and returns at once.
    deadline = time.monotonic() + 120
    while os.path.exists(os.path.join(target, "tessaline.exe")) and time.monotonic() < deadline:
        time.sleep(1)
    if os.path.exists(os.path.join(target, "tessaline.exe")) or os.path.exists(menu):
        problems.append("the uninstaller left the program or its Start-menu entry")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("deps")
    ap.add_argument("linux_build")
    ap.add_argument("--timeout", type=int, default=int(os.environ.get("TEST_TIMEOUT", "120")))
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", "4")))
    ap.add_argument("--filter", default=os.environ.get("TEST_FILTER", "*"))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    with open(os.path.join(build, "test-programs.txt")) as f:
        programs = [p for p in f.read().split() if p]

    runtime = subprocess.run(["x86_64-w64-mingw32-g++-posix", "-print-file-name=libstdc++-6.dll"],
                             capture_output=True, text=True, check=True).stdout.strip()
    pthread = subprocess.run(["x86_64-w64-mingw32-g++-posix", "-print-file-name=libwinpthread-1.dll"],
                             capture_output=True, text=True, check=True).stdout.strip()
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": os.path.join(build, "wine-prefix"),
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",  # no Mono or Gecko prompts
        "WINEPATH": ";".join(windows_path(p) for p in
                             [os.path.join(args.deps, "bin"), os.path.dirname(runtime),
                              os.path.dirname(pthread)]),
        "QT_PLUGIN_PATH": windows_path(os.path.join(args.deps, "plugins")),
        "QT_QPA_PLATFORM": "offscreen",
    })
    env.pop("DISPLAY", None)
    # The prefix's server and first boot with no pipe of ours: a server that
    # outlives this command would keep it open.
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-p"], env=env, **quiet)
    subprocess.run(["wineboot", "-i"], env=env, **quiet)

    log_lock = threading.Lock()

    def log(text):
        with log_lock:
            print(text, flush=True)

    passed, failed = 0, []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for p, f in pool.map(lambda prog: run_program(prog, env, args.timeout, args.filter, log),
                                 programs):
                passed += p
                failed += f
        env["TEST_FILTER"] = args.filter
        p, f = command_line_tests(build, os.path.abspath(args.linux_build), env, log)
        passed += p
        failed += f
    finally:
        subprocess.run(["wineserver", "-k"], env=env)
    if fnmatch.fnmatch("Installer.SilentInstallRunUninstall", args.filter):
        p, f = installer_test(build, env, log)
        passed += p
        failed += f
    for f in failed:
        print("FAILED " + f)
    print(f"{passed} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
