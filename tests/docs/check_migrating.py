#!/usr/bin/env python3
"""Writes the Quillon column of every table of docs/migrating.md as a C++ source file: each
table one block, its rows' code in order. Cells that start with "(" are prose. A code span in
a cell is code unless the cell starts with "(" or the span is ".Level"-style prose after "(or".

usage: check_migrating.py docs/migrating.md out.cpp
"""
import re
import sys


def cells(line):
    parts = line.strip().strip('|').split('|')
    return [part.strip() for part in parts]


def main():
    source, target = sys.argv[1], sys.argv[2]
    blocks, current = [], None
    for line in open(source, encoding='utf-8'):
        if not line.startswith('|'):
            if current:
                blocks.append(current)
            current = None
            continue
        row = cells(line)
        if len(row) != 3:
            sys.exit(f'a row without three cells: {line}')
        cell = row[2]
        if current is None:
            current = []
        if cell.startswith('(') or '`' not in cell:
            continue
        cell = cell.split('(or', 1)[0]
        current.extend(re.findall(r'`([^`]+)`', cell))
    if current:
        blocks.append(current)
    with open(target, 'w', encoding='utf-8') as out:
        out.write('// Written by tests/docs/check_migrating.py from docs/migrating.md.\n')
        out.write('#include <chrono>\n#include <string>\n\n#include "quillon/log/Log.h"\n\n')
        out.write('void MigratingCalls() {\n')
        for block in blocks:
            out.write('    {\n')
            if not any(code.startswith('auto log ') for code in block):
                out.write('        quillon::Logger log = quillon::get_or_make("doc");\n')
            for code in block:
                out.write(f'        {code}\n')
            out.write('    }\n')
        out.write('}\n')
    print(f'{sum(len(b) for b in blocks)} code spans in {len(blocks)} tables')


if __name__ == '__main__':
    main()
