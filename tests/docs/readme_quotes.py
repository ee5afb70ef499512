#!/usr/bin/env python3
"""Checks that every line the README's troubleshooting section quotes from a program is a line
that program can print: each quoted line must match a message built in the sources.

Usage: readme_quotes.py README SECTION-TITLE SOURCE-FOLDER...

Quoted lines are the lines of the section's fenced blocks. A log line's own prefix
("name[pid]: ", and the job log's 'kestrova.job: job "PATH": ') is left off before matching.
A message in the sources is a run of string literals; adjacent literals join as C++ joins
them, literals joined by "+ expression +" leave a gap for the expression, and printf's
%s/%d and Qt's %1...%9 are gaps too.
"""

import pathlib
import re
import sys

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
# What may lie between two literals of one message: nothing, or "+ expression +".
ADJACENT = re.compile(r'\s*')
CONCATENATED = re.compile(r'\s*\+[^;"{}]*\+\s*')
LEADS_ON = re.compile(r'\)?\s*\+')
FOLLOWS_ON = re.compile(r'\+\s*(?:\w+\()?$')
# The backend's lines to CUPS start with a level that CUPS takes off.
CUPS_LEVEL = re.compile(r'^(?:ERROR|INFO|NOTICE|WARNING|DEBUG): ')
PLACEHOLDER = re.compile(r'%(?:[1-9]|l{0,2}[sdu]|zu)')
LOG_PREFIX = re.compile(r'^[\w.-]+\[\d+\]: (?:kestrova\.job: job "[^"]*": )?')
GAP = '\0'


def unescape(text):
    return text.replace('\\"', '"').replace('\\n', '\n').replace('\\\\', '\\')


def messages(source):
    """Every message of one source file, with GAP where something is filled in."""
    found = []
    current = None
    end = 0

    def close():
        # "literal + expression" ends with the expression's text.
        if current is not None:
            found.append(current + GAP if LEADS_ON.match(source, end) else current)

    for match in LITERAL.finditer(source):
        between = source[end:match.start()]
        text = unescape(match.group(1))
        if current is not None and ADJACENT.fullmatch(between):
            current += text
        elif current is not None and CONCATENATED.fullmatch(between):
            current += GAP + text
        else:
            close()
            # "expression + literal" starts with the expression's text.
            current = GAP + text if FOLLOWS_ON.search(between) else text
        end = match.end()
    close()
    return found


def pattern(message):
    parts = []
    message = CUPS_LEVEL.sub('', message)
    for piece in PLACEHOLDER.sub(GAP, message).split(GAP):
        parts.append(re.escape(piece))
    return re.compile('.+'.join(parts))


def quoted_lines(readme, title):
    text = pathlib.Path(readme).read_text(encoding='utf-8')
    heading = '## ' + title + '\n'
    start = text.index(heading) + len(heading)
    following = text.find('\n## ', start)
    section = text[start:following if following >= 0 else len(text)]
    lines = []
    inside = False
    for line in section.splitlines():
        if line.strip().startswith('```'):
            inside = not inside
            continue
        if inside and line.strip():
            lines.append(line.strip())
    return lines


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    readme, title, folders = argv[1], argv[2], argv[3:]
    patterns = []
    for folder in folders:
        for path in sorted(pathlib.Path(folder).rglob('*')):
            if path.suffix in ('.cpp', '.h', '.c'):
                source = path.read_text(encoding='utf-8', errors='replace')
                patterns += [pattern(m.strip()) for m in messages(source) if len(m.replace(GAP, '').strip()) >= 8]
    lines = quoted_lines(readme, title)
    if not lines:
        print('no quoted lines in "%s"' % title)
        return 1
    failed = 0
    for line in lines:
        message = LOG_PREFIX.sub('', line)
        if any(p.fullmatch(message) for p in patterns):
            print('ok: ' + message)
        else:
            print('NOT PRINTED BY ANY PROGRAM: ' + message)
            failed += 1
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
