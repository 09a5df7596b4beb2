#!/usr/bin/env python3
"""The manual pages beside the README.

- Each program's page lists under STATUS LINE exactly the status texts the
  README's table "What the status lines say" gives for that program's window:
  the same set, so neither can gain or lose a text without the other.
- Each page renders without a single warning from groff or from man (the
  checks lintian runs on installed pages).

Usage: man_pages_test.py README MAN_DIR
"""

import os
import re
import shutil
import subprocess
import sys

PROGRAMS = ("harbor", "courier")
README_HEADING = "## What the status lines say"
MAN_SECTION = "STATUS LINE"


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def table_cells(row):
    """The cells of a Markdown table row; a | inside a code span is text."""
    cells, current, in_code = [], "", False
    for char in row.strip().strip("|"):
        if char == "`":
            in_code = not in_code
        if char == "|" and not in_code:
            cells.append(current.strip())
            current = ""
        else:
            current += char
    cells.append(current.strip())
    return cells


def readme_status_texts(path):
    """{program: set of texts}: every code span in the Status text column."""
    with open(path, encoding="utf-8") as readme:
        lines = readme.read().splitlines()
    try:
        start = lines.index(README_HEADING)
    except ValueError:
        fail(f"{path} has no heading '{README_HEADING}'")
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if line.startswith("|"):
            rows.append(table_cells(line))
    if len(rows) < 3:
        fail(f"no table under '{README_HEADING}' in {path}")
    header = [cell.lower() for cell in rows[0]]
    if "window" not in header or "status text" not in header:
        fail(f"the table under '{README_HEADING}' has no 'Window' and 'Status text' columns: {rows[0]}")
    window_column, text_column = header.index("window"), header.index("status text")
    texts = {}
    for cells in rows[2:]:  # after the header and its |---| line
        window = cells[window_column].strip("`*_ ")
        if window not in PROGRAMS:
            fail(f"the README's status table names an unknown window '{window}'")
        spans = re.findall(r"`([^`]+)`", cells[text_column])
        if not spans:
            fail(f"a {window} row of the README's status table has no text in backquotes: {cells}")
        texts.setdefault(window, set()).update(spans)
    return texts


ROFF_ESCAPES = [
    (re.compile(r"\\f(\[[A-Z]*\]|\(..|.)"), ""),  # font changes
    (re.compile(r"\\&"), ""),
    (re.compile(r"\\-"), "-"),
    (re.compile(r"\\\(aq"), "'"),
    (re.compile(r"\\\((lq|rq)"), '"'),
    (re.compile(r"\\e"), "\\\\"),
    (re.compile(r"\\ "), " "),
]


def roff_text(arguments):
    """The text of a macro line's arguments, as the reader sees it."""
    words = re.findall(r'"((?:[^"]|"")*)"|(\S+)', arguments)
    text = " ".join(quoted.replace('""', '"') if quoted or not bare else bare for quoted, bare in words)
    for pattern, replacement in ROFF_ESCAPES:
        text = pattern.sub(replacement, text)
    return text


def man_status_texts(path):
    """The tags of the .TP/.TQ paragraphs in the page's STATUS LINE section."""
    with open(path, encoding="utf-8") as page:
        lines = page.read().splitlines()
    in_section, expect_tag, texts = False, False, set()
    for line in lines:
        if line.startswith(".SH"):
            in_section = roff_text(line[3:]).strip() == MAN_SECTION
            continue
        if not in_section:
            continue
        if line.startswith((".TP", ".TQ")):
            expect_tag = True
        elif expect_tag:
            expect_tag = False
            match = re.match(r"\.(B|I|BR|BI|IR|RB)?\s*(.*)", line) if line.startswith(".") else None
            texts.add(roff_text(match.group(2)) if match else roff_text(line))
    if not texts:
        fail(f"{path} lists no status texts in a '{MAN_SECTION}' section (.TP tags)")
    return texts


def render_warnings(page):
    """What groff and man say on stderr while formatting the page."""
    environment = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    said = []
    for command in (["groff", "-ww", "-man", "-Tutf8", "-z", page],
                    ["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page]):
        if not shutil.which(command[0]):
            fail(f"{command[0]} is missing; run scripts/install-deps")
        run = subprocess.run(command, env=environment, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, timeout=60)
        if run.returncode != 0 or run.stderr.strip():
            said.append(f"{' '.join(command)} (status {run.returncode}):\n{run.stderr.strip()}")
    return said


def main():
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} README MAN_DIR", file=sys.stderr)
        sys.exit(2)
    readme, man_dir = sys.argv[1:]
    in_readme = readme_status_texts(readme)
    problems = []
    for program in PROGRAMS:
        page = os.path.join(man_dir, f"{program}.1")
        in_page = man_status_texts(page)
        in_table = in_readme.get(program, set())
        if not in_table:
            problems.append(f"the README's status table has no row for {program}")
        for text in sorted(in_table - in_page):
            problems.append(f"{program}: '{text}' is in the README's status table but not in {page}")
        for text in sorted(in_page - in_table):
            problems.append(f"{program}: '{text}' is in {page} but not in the README's status table")
        if in_table == in_page:
            print(f"ok: {program}: the same {len(in_page)} status texts in the README and {program}(1)")
        warnings = render_warnings(page)
        problems.extend(f"{page} renders with warnings: {said}" for said in warnings)
        if not warnings:
            print(f"ok: {program}(1) renders without warnings (groff -ww, man --warnings)")
    if problems:
        fail("\n  ".join(problems))
    print("man_pages_test: all checks passed")


if __name__ == "__main__":
    main()
