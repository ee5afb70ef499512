#!/usr/bin/env python3
"""Fails when a text of the client has no finished English translation, or when a translation's
placeholders (%1...) or mnemonic (&) differ from its source text.

Usage: translations_complete.py LUPDATE TS-FILE SOURCE...

lupdate reads the sources into a copy of the committed translation file: a text added to the code
but not to the file then shows up unfinished.
"""

import collections
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

PLACEHOLDER = re.compile(r'%(\d+)')


def placeholders(text):
    return collections.Counter(PLACEHOLDER.findall(text))


def mnemonics(text):
    return text.replace('&&', '').count('&')


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    lupdate, committed, sources = argv[1], argv[2], argv[3:]
    with tempfile.TemporaryDirectory() as folder:
        fresh = pathlib.Path(folder) / pathlib.Path(committed).name
        shutil.copyfile(committed, fresh)
        subprocess.run([lupdate, '-silent', '-locations', 'none', '-no-obsolete', *sources,
                        '-ts', str(fresh)], check=True)
        root = ET.parse(fresh).getroot()
    failures = []
    count = 0
    for context in root.iter('context'):
        name = context.findtext('name')
        for message in context.iter('message'):
            count += 1
            source = message.findtext('source') or ''
            translation = message.find('translation')
            where = '%s: "%s"' % (name, source)
            if translation is None or translation.get('type') in ('unfinished', 'vanished',
                                                                  'obsolete') \
                    or not (translation.text or '').strip():
                failures.append('no English translation: ' + where)
                continue
            text = translation.text
            if placeholders(text) != placeholders(source):
                failures.append('placeholders differ: %s -> "%s"' % (where, text))
            if mnemonics(text) != mnemonics(source):
                failures.append('mnemonic differs: %s -> "%s"' % (where, text))
    for failure in failures:
        print(failure)
    print('%d texts, %d failures' % (count, len(failures)))
    return 1 if failures or count == 0 else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
