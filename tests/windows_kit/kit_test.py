#!/usr/bin/env python3
"""The Windows kit alone in a Wine prefix of its own.

kit_test.py KIT_FOLDER WORK_FOLDER WINE_PREFIX_SCRIPT [PROGRAM...]

Makes a fresh 64-bit prefix in WORK_FOLDER/prefix with the rig's settings
(cmake/wine-prefix.sh), removes its Z: drive so that no build tree is visible,
copies the kit to C:\\kit and runs CVWindowsChecks.exe there with none of the
rig's variables set. It checks the refusals (not elevated; a Visual Studio
servicing key already there; keys written after a killed run had ended; a
run beside a live one, also two started together), a filter that matches no
case, a run from a folder outside the ANSI code page, the clean-up of a
killed run and of programs ended at their time limit, and last the whole kit
(or the PROGRAMs named): exit code 0, every program run, and each time the
registry under the fixtures' keys, Program Files and the temporary folder as
they were before.
"""
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

RUNNER = "C:\\kit\\CVWindowsChecks.exe"
SERVICING_KEY = "SOFTWARE\\Microsoft\\DevDiv\\VS\\Servicing\\10.0\\VSTSCore"

# The registry trees that the fixtures write and the runner's marker, as the
# prefix's system.reg (machine) and user.reg (current user) name them.
MACHINE_TREES = [
    "software\\microsoft\\devdiv",
    "software\\microsoft\\visualstudio",
    "software\\microsoft\\windows\\currentversion\\app paths\\msdev.exe",
    "software\\corvalawindowschecks",
]
MACHINE_TREES += [t.replace("software\\", "software\\wow6432node\\", 1) for t in MACHINE_TREES]
USER_TREES = [
    "software\\microsoft\\windows\\currentversion\\app paths",
    "software\\microsoft\\visualstudio",
    "software\\microsoft\\devdiv",
    "software\\brightmoor",
]


class Failure(Exception):
    pass


def check(condition, message, output=""):
    if not condition:
        raise Failure(message + ("\n--- runner output ---\n" + output if output else ""))


class Prefix:
    def __init__(self, work, prefix_script):
        self.path = os.path.join(work, "prefix")
        self.kit = os.path.join(self.path, "drive_c", "kit")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.environ.get("HOME", "/root"),
            "WINEPREFIX": self.path,
            "WINEARCH": "win64",
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        }
        for name in ("DISPLAY", "XAUTHORITY", "LANG"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.prefix_script = prefix_script

    def make(self, kit):
        if os.path.isdir(self.path):
            subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
            subprocess.run(["wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL)
            shutil.rmtree(self.path)
        started = time.monotonic()
        subprocess.run([self.prefix_script, self.path], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, timeout=300)
        print(f"prefix made in {time.monotonic() - started:.1f} s", flush=True)
        # No Z: drive: the programs see the kit and the prefix's own C: only.
        os.remove(os.path.join(self.path, "dosdevices", "z:"))
        shutil.copytree(kit, self.kit)

    def settle(self):
        """Waits for the prefix's Wine server to end, which writes its registry files."""
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)

    def wine(self, *args, extra=None, timeout=1200):
        env = dict(self.env, **(extra or {}))
        done = subprocess.run(["wine", *args], env=env, cwd=self.kit, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.settle()
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def runner(self, *args, extra=None, timeout=1200):
        return self.wine(RUNNER, *args, extra=extra, timeout=timeout)

    def reg(self, *args):
        code, output = self.wine("reg", *args, "/reg:32", timeout=60)
        check(code == 0, f"wine reg {' '.join(args)} failed: {output}")

    def snapshot(self):
        """The fixtures' registry trees (without write times), Program Files and Temp."""
        state = {}
        for name, trees in (("system.reg", MACHINE_TREES), ("user.reg", USER_TREES)):
            with open(os.path.join(self.path, name), encoding="utf-8", errors="replace") as f:
                section = None
                for line in f:
                    line = line.rstrip("\n")
                    header = re.match(r"^\[(.*)\](?: \d+)?$", line)
                    if header:
                        key = header.group(1).replace("\\\\", "\\").lower()
                        inside = any(key == t or key.startswith(t + "\\") for t in trees)
                        section = (name, key) if inside else None
                        if section:
                            state[section] = []
                    elif section and line and not line.startswith("#time="):
                        state[section].append(line)
        drive_c = os.path.join(self.path, "drive_c")
        folders = ["Program Files", "Program Files (x86)"]
        folders += [os.path.join("users", u, "Temp") for u in os.listdir(os.path.join(drive_c, "users"))]
        for folder in folders:
            root = os.path.join(drive_c, folder)
            for parent, dirs, files in os.walk(root):
                for entry in dirs + files:
                    state[("file", os.path.relpath(os.path.join(parent, entry), drive_c))] = []
        return state


def same_state(before, after):
    gone = sorted(k for k in before if k not in after)
    new = sorted(k for k in after if k not in before)
    changed = sorted(k for k in before if k in after and before[k] != after[k])
    return [f"removed: {k}" for k in gone] + [f"added: {k}" for k in new] + \
           [f"changed: {k}" for k in changed]


def expect_unchanged(prefix, before, what, output):
    differences = same_state(before, prefix.snapshot())
    check(not differences, f"{what} changed the machine:\n  " + "\n  ".join(differences[:40]), output)


def listed_programs(prefix):
    code, output = prefix.runner("--list")
    check(code == 0, "--list failed", output)
    programs = [line.split()[0] for line in output.splitlines() if " time limit " in line]
    check(programs, "--list names no programs", output)
    for left_out in ("release_bundle_test", "docs_links_test"):
        check(left_out in output, f"--list does not say that {left_out} is left out", output)
    code, output = prefix.runner("no_such_program")
    check(code == 2 and "neither a program of this kit" in output,
          "an unknown argument is not refused", output)
    return programs


def selection(prefix, baseline, program, case_filter):
    """A program and a GoogleTest filter run the matching cases of that program only."""
    code, output = prefix.runner(program, case_filter)
    check(code == 0, f"{program} {case_filter}: exit code {code}, expected 0", output)
    lines = [line for line in output.splitlines() if re.search(r" passed +\d+ failed ", line)]
    check(len(lines) == 1 and lines[0].split()[:3] == [program, "1", "passed"],
          f"{program} {case_filter} did not run exactly one case of {program}", output)
    check(output.splitlines()[-1] == "1 passed, 0 failed", "the last line does not count 1 case",
          output)
    expect_unchanged(prefix, baseline, "the selected run", output)


def not_elevated(prefix, baseline):
    code, output = prefix.runner(extra={"CORVALA_KIT_PRETEND_NOT_ELEVATED": "1"})
    check(code == 2, f"not elevated: exit code {code}, expected 2", output)
    check("needs administrator rights" in output, "not elevated: the runner does not say so", output)
    check(not os.path.exists(os.path.join(prefix.kit, "results")),
          "not elevated: the runner made its results folder", output)
    expect_unchanged(prefix, baseline, "the refused run (not elevated)", output)


def servicing_key_present(prefix, baseline):
    prefix.reg("add", "HKLM\\" + SERVICING_KEY, "/v", "Install", "/t", "REG_DWORD", "/d", "1", "/f")
    with_key = prefix.snapshot()
    code, output = prefix.runner()
    check(code == 2, f"servicing key present: exit code {code}, expected 2", output)
    check("HKEY_LOCAL_MACHINE\\" + SERVICING_KEY in output,
          "servicing key present: the runner does not name the key", output)
    check(" passed, " not in output, "servicing key present: the runner ran programs", output)
    expect_unchanged(prefix, with_key, "the refused run (servicing key present)", output)
    prefix.reg("delete", "HKLM\\SOFTWARE\\Microsoft\\DevDiv", "/f")
    expect_unchanged(prefix, baseline, "removing the servicing key", "")


def start_runner(prefix, *args):
    """A runner that goes on beside the test, its output into a file: Wine's
    services, started by the first program of a session, keep that program's
    output open for as long as they live, so a pipe would not end with it."""
    output = tempfile.TemporaryFile()
    return subprocess.Popen(["wine", RUNNER, *args], env=dict(prefix.env), cwd=prefix.kit,
                            stdout=output, stderr=subprocess.STDOUT), output


def output_of(runner):
    process, output = runner
    process.wait(timeout=600)
    output.seek(0)
    return output.read().decode("utf-8", "replace")


def wait_for(condition, what, output=""):
    """Polls until condition() holds. The bound only ends a hang: it is no time
    the kit must keep."""
    bound = time.monotonic() + 900
    while not condition():
        check(time.monotonic() < bound, f"{what} did not happen", output)
        time.sleep(0.2)


def fixture_folder_written(prefix):
    """Whether a test program has made its scratch folder under Program Files."""
    drive_c = os.path.join(prefix.path, "drive_c")
    for folder in ("Program Files", "Program Files (x86)"):
        root = os.path.join(drive_c, folder)
        if os.path.isdir(root) and any(n.startswith("cvtest-") for n in os.listdir(root)):
            return True
    return False


def run_temp_folders(prefix):
    users = os.path.join(prefix.path, "drive_c", "users")
    return [os.path.join(users, u, "Temp", "CVWindowsChecks.tmp") for u in os.listdir(users)
            if os.path.isdir(os.path.join(users, u, "Temp", "CVWindowsChecks.tmp"))]


def expect_refused_as_running(code, output, what):
    check(code == 2, f"{what}: exit code {code}, expected 2", output)
    lines = output.splitlines()
    check(len(lines) == 1 and "already running" in lines[0],
          f"{what}: not the one-line refusal of a run beside a live one", output)


def live_and_killed_run(prefix, baseline, program, quick_program):
    """Two runs started together: one refuses. A run started while the other
    lives refuses too and touches none of its evidence. The live run, killed
    part way, leaves its marker: the next run removes what it left."""
    first, second = start_runner(prefix, program), start_runner(prefix, program)
    wait_for(lambda: first[0].poll() is not None or second[0].poll() is not None,
             "the end of one of two runs started together")
    refused, live = (first, second) if first[0].poll() is not None else (second, first)
    output = output_of(refused)
    expect_refused_as_running(refused[0].returncode, output, "two runs started together")
    check(live[0].poll() is None, "of two runs started together, neither went on", output)

    # The live run's program is writing: its log, its temporary folder, its
    # marker and its fixtures' folders are all there.
    wait_for(lambda: fixture_folder_written(prefix), f"a write of {program}")
    log = os.path.join(prefix.kit, "results", program + ".log")
    temps = run_temp_folders(prefix)
    check(os.path.isfile(log) and temps, "the live run has no log or temporary folder")
    later = start_runner(prefix, quick_program)
    output = output_of(later)
    expect_refused_as_running(later[0].returncode, output, "a run started beside a live one")
    marker = subprocess.run(["wine", "reg", "query", "HKLM\\SOFTWARE\\CorvalaWindowsChecks",
                             "/reg:32"], env=dict(prefix.env), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=600)
    gone = [path for path in [log] + temps if not os.path.exists(path)]
    check(not gone and marker.returncode == 0,
          "the refused run removed the live run's evidence: " + ", ".join(gone) +
          ("" if marker.returncode == 0 else " and its marker"), output)
    check(live[0].poll() is None, f"the live run ended before it was killed ({program})")

    # As a user ending it in Task Manager would: the runner alone is ended,
    # its job object ends the test program and whatever that started.
    subprocess.run(["wine", "taskkill", "/f", "/im", "CVWindowsChecks.exe"], env=dict(prefix.env),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    output = output_of(live)
    prefix.settle()
    left = prefix.snapshot()
    check(" passed, " not in output, "the killed run finished before it was killed", output)
    check(("system.reg", "software\\wow6432node\\corvalawindowschecks") in left,
          "the killed run left no marker", output)
    written = [k for k in left if k not in baseline and "corvalawindowschecks" not in k[1]]
    check(written, "the killed run's program had written nothing yet", output)

    code, output = prefix.runner(quick_program)
    check(code == 0, f"after a killed run: exit code {code}, expected 0", output)
    check("did not finish" in output and "Removing what its test programs left" in output,
          "after a killed run: the runner does not say what it removes", output)
    expect_unchanged(prefix, baseline, "the run after a killed run", output)


def no_case(prefix, baseline, program, case_filter):
    """A filter that matches no case fails, saying so."""
    code, output = prefix.runner(program, case_filter)
    check(code == 1, f"{program} {case_filter}: exit code {code}, expected 1", output)
    said = f"No test case ran: no case of the programs run matches \"{case_filter}\""
    check(any(line.startswith(said) for line in output.splitlines()),
          f"{program} {case_filter}: no line says that no case ran", output)
    expect_unchanged(prefix, baseline, "the run that ran no case", output)


def non_ansi_folder(prefix, baseline, program, case_filter):
    """The kit in a folder whose name is outside the ANSI code page (Cyrillic
    under Windows-1252, the code page Wine takes for LANG=C.UTF-8) runs as anywhere."""
    name = "Проверка kit"
    folder = os.path.join(prefix.path, "drive_c", name)
    shutil.copytree(prefix.kit, folder, ignore=shutil.ignore_patterns("results"))
    try:
        code, output = prefix.wine(f"C:\\{name}\\CVWindowsChecks.exe", program, case_filter,
                                   extra={"LANG": "C.UTF-8"})
        check(code == 0, f"from C:\\{name}: exit code {code}, expected 0", output)
        # Wine's own services, started by the runner, may add a line of theirs.
        summary = re.search(r"^(\d+) passed, 0 failed\r?$", output, re.M)
        check(summary is not None and int(summary.group(1)) > 0,
              f"from C:\\{name}: no line 'N passed, 0 failed'", output)
        check(os.path.isfile(os.path.join(folder, "results", program + ".xml")),
              f"from C:\\{name}: no report of {program} in its results", output)
        expect_unchanged(prefix, baseline, f"the run from C:\\{name}", output)
    finally:
        shutil.rmtree(folder)


def later_writes(prefix, baseline, program):
    """Keys written after a killed run's marker time are not the kit's: it stops."""
    marker = "HKLM\\SOFTWARE\\CorvalaWindowsChecks"
    # The marker's time is FILETIME 1 (in 1601), so the key below is later.
    prefix.reg("add", marker, "/v", "RunUntil", "/t", "REG_QWORD", "/d", "0x1", "/f")
    prefix.reg("add", "HKLM\\" + SERVICING_KEY, "/v", "Install", "/t", "REG_DWORD", "/d", "1", "/f")
    left = prefix.snapshot()
    code, output = prefix.runner(program)
    check(code == 2, f"keys after the marker's time: exit code {code}, expected 2", output)
    check("written after that run had ended" in output and SERVICING_KEY in output,
          "keys after the marker's time: the runner does not name them", output)
    expect_unchanged(prefix, left, "the refused run (keys after the marker's time)", output)
    prefix.reg("delete", marker, "/f")
    prefix.reg("delete", "HKLM\\SOFTWARE\\Microsoft\\DevDiv", "/f")
    expect_unchanged(prefix, baseline, "removing the marker and the key", "")


def time_limit(prefix, baseline, program):
    """Programs ended at their limit are counted as failed and cleaned up after."""
    code, output = prefix.runner(program, extra={"CORVALA_KIT_TIME_LIMIT": "3"})
    check(code == 1, f"time limit: exit code {code}, expected 1", output)
    check("ended at its time limit of 3 s" in output, "time limit: the program was not ended", output)
    check(re.search(r"^\d+ passed, [1-9]\d* failed$", output.splitlines()[-1]) is not None,
          "time limit: the last line counts no failure", output)
    expect_unchanged(prefix, baseline, "the run ended at its time limit", output)


def failure_messages(results):
    """Each failed case's message from the reports in results, and the end of
    the log of a program that left no report, so that a failure shows its cause."""
    text = []
    for name in sorted(os.listdir(results)) if os.path.isdir(results) else []:
        path = os.path.join(results, name)
        if name.endswith(".log") and not os.path.isfile(path[:-4] + ".xml"):
            with open(path, encoding="utf-8", errors="replace") as log:
                text.append(f"{name} (no report), its end:\n" + log.read()[-3000:])
        if not name.endswith(".xml"):
            continue
        try:
            cases = ElementTree.parse(path).getroot().iter("testcase")
        except ElementTree.ParseError as error:
            text.append(f"{name}: not a whole report ({error})")
            continue
        for case in cases:
            for failure in case.findall("failure"):
                text.append(f"{name[:-4]}: {case.get('classname')}.{case.get('name')}:\n"
                            + (failure.get("message") or "")[:3000])
    return "\n".join(text)


def whole_kit(prefix, baseline, programs, selected):
    started = time.monotonic()
    code, output = prefix.runner(*selected, timeout=3600)
    seconds = time.monotonic() - started
    print(output)
    print(f"kit run: {seconds:.0f} s", flush=True)
    if code != 0:
        print(failure_messages(os.path.join(prefix.kit, "results")), flush=True)
    check(code == 0, f"the kit run: exit code {code}, expected 0", output)
    lines = output.splitlines()
    ran = {line.split()[0] for line in lines if re.search(r" passed +\d+ failed +\d+ skipped ", line)}
    missing = [p for p in (selected or programs) if p not in ran]
    check(not missing, f"the kit run did not run: {', '.join(missing)}", output)
    last = re.fullmatch(r"(\d+) passed, (\d+) failed", lines[-1] if lines else "")
    check(last is not None and int(last.group(1)) > 0 and last.group(2) == "0",
          "the kit run's last line is not 'N passed, 0 failed'", output)
    heads = [i for i, line in enumerate(lines) if line.startswith("Skipped (")]
    skips = itertools.takewhile(lambda line: line.startswith("  "), lines[heads[0] + 1:]) \
        if heads else []
    for skip in skips:
        check(skip.count(": ") >= 2 and "(no reason given)" not in skip,
              f"a skipped case without its reason: {skip}", output)
    for program in selected or programs:
        check(os.path.isfile(os.path.join(prefix.kit, "results", program + ".xml")),
              f"no report of {program} in results", output)
    expect_unchanged(prefix, baseline, "the kit run", output)


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    kit, work, prefix_script, selected = argv[1], argv[2], argv[3], argv[4:]
    if not os.path.isfile(os.path.join(kit, "CVWindowsChecks.exe")):
        print(f"kit_test.py: {kit} holds no CVWindowsChecks.exe (build the tree first)",
              file=sys.stderr)
        return 2
    os.makedirs(work, exist_ok=True)
    prefix = Prefix(os.path.abspath(work), prefix_script)
    try:
        prefix.make(kit)
        prefix.settle()
        baseline = prefix.snapshot()
        check(not [k for k in baseline if k[0] != "file"],
              "the fresh prefix already has keys of the fixtures")
        programs = listed_programs(prefix)
        not_elevated(prefix, baseline)
        selection(prefix, baseline, "probe_registry_test", "RegistryTest.RegistryKeyExists*")
        servicing_key_present(prefix, baseline)
        later_writes(prefix, baseline, "probe_registry_test")
        no_case(prefix, baseline, "probe_registry_test", "NoSuchSuite.*")
        # The cases of the licence dialog table are Runs/LicenceDialogTest.*.
        no_case(prefix, baseline, "dialog_window_test", "LicenceDialogTest.*")
        non_ansi_folder(prefix, baseline, "dialog_window_test", "Runs/LicenceDialogTest.*")
        live_and_killed_run(prefix, baseline, "scenario_install_test", "probe_registry_test")
        time_limit(prefix, baseline, "scenario_install_test")
        whole_kit(prefix, baseline, programs, selected)
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    print("the kit ran alone, refused where it should and left the prefix as it was")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
