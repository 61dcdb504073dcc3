#!/usr/bin/env python3
"""Lists the function bodies of C++ sources longer than a limit, longest first.

    scripts/long_functions.py [--limit N] [--skip-tests] [PATH ...]

PATH is a .cpp file or a folder searched for .cpp files (default: engine and
app). A body is counted from the line of its opening brace to the line of its
closing one. The count matches braces after comments and string literals are
blanked out; it does not preprocess, so a macro that opens a brace it does not
close would throw it off.
"""
import argparse
import os
import re
import sys


def blank_comments_and_strings(text):
    """The text with comments and literals replaced by spaces (newlines kept)."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
        elif text.startswith('R"', i) and re.match(r'R"([^(\s]*)\(', text[i:]):
            delimiter = re.match(r'R"([^(\s]*)\(', text[i:]).group(1)
            end = ')' + delimiter + '"'
            j = text.find(end, i)
            j = n if j < 0 else j + len(end)
        elif c == "'" and i > 0 and text[i - 1].isalnum():
            j = i + 1  # a digit separator: 1'000
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            j += 1
        else:
            out.append(c)
            i += 1
            continue
        out.append(re.sub(r'[^\n]', ' ', text[i:j]))
        i = j
    return ''.join(out)


SCOPE = re.compile(r'\b(namespace|class|struct|union|enum)\b[^()]*$')
NAME = re.compile(r'([~\w]+(?:::[~\w]+)*)\s*\(')


def function_lengths(path):
    """(length, first line, name) of every outermost function body in path."""
    with open(path, encoding='utf-8', errors='replace') as source:
        text = blank_comments_and_strings(source.read())
    found = []
    open_braces = []  # (kind, line, name)
    head_start = 0
    for match in re.finditer(r'[{};]', text):
        position = match.start()
        in_function = any(kind == 'function' for kind, _, _ in open_braces)
        if match.group() == '{':
            head = text[head_start:position].strip()
            kind = 'block'
            if not in_function:
                if SCOPE.search(head) or head.startswith('extern'):
                    kind = 'scope'
                elif ')' in head and not head.endswith('='):
                    kind = 'function'
            name = ''
            if kind == 'function':
                named = NAME.search(re.sub(r'\s+', ' ', head))
                name = named.group(1) if named else '?'
            open_braces.append((kind, text.count('\n', 0, position) + 1, name))
            head_start = position + 1
        elif match.group() == '}':
            if open_braces:
                kind, line, name = open_braces.pop()
                if kind == 'function':
                    found.append((text.count('\n', 0, position) + 1 - line + 1, line, name))
            head_start = position + 1
        elif not in_function:
            head_start = position + 1
    return found


def sources(paths, skip_tests):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for folder, subfolders, files in os.walk(path):
            if skip_tests:
                subfolders[:] = [name for name in subfolders if name != 'tests']
            for name in sorted(files):
                if name.endswith('.cpp'):
                    yield os.path.join(folder, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--limit', type=int, default=150, help='list bodies longer than this many lines')
    parser.add_argument('--skip-tests', action='store_true', help='pass over folders named tests')
    parser.add_argument('paths', nargs='*', default=['engine', 'app'])
    options = parser.parse_args()
    rows = []
    for path in sources(options.paths, options.skip_tests):
        for length, line, name in function_lengths(path):
            if length > options.limit:
                rows.append((length, path, line, name))
    for length, path, line, name in sorted(rows, key=lambda row: (-row[0], row[1], row[2])):
        print(f'{length:5d}  {path}:{line}  {name}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
