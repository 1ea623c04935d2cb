#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints a module's own compiler flags from Android.bp, as Soong adds them
after the platform's: its cc_defaults' first, then the module's, as one
argument a line; for cppflags also -fno-rtti, or -frtti with `rtti: true`.

    bp_flags.py Android.bp MODULE cflags|cppflags|ldflags|cpp_std

Reads the Blueprint subset this tree uses: modules `type { ... }`, string and
list values, variables of lists (`a = [...]`, `a + [...]`), maps, comments.
"""
import re
import sys

TOKEN = re.compile(r'\s+|//[^\n]*|/\*.*?\*/|"(?:[^"\\]|\\.)*"|[A-Za-z_][A-Za-z0-9_]*|[{}\[\]:,=+()]',
                   re.S)


def tokens(text):
    pos = 0
    out = []
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise SystemExit(f"bp_flags: cannot read Android.bp at offset {pos}")
        t = m.group(0)
        pos = m.end()
        if t.strip() and not t.startswith('//') and not t.startswith('/*'):
            out.append(t)
    return out


class Parser:
    def __init__(self, toks):
        self.t = toks
        self.i = 0
        self.vars = {}

    def peek(self):
        return self.t[self.i] if self.i < len(self.t) else None

    def take(self, want=None):
        tok = self.t[self.i]
        if want is not None and tok != want:
            raise SystemExit(f"bp_flags: expected {want!r}, got {tok!r}")
        self.i += 1
        return tok

    def value(self):
        v = self.term()
        while self.peek() == '+':
            self.take('+')
            v = v + self.term()
        return v

    def term(self):
        tok = self.take()
        if tok.startswith('"'):
            return bytes(tok[1:-1], 'utf-8').decode('unicode_escape')
        if tok == '[':
            items = []
            while self.peek() != ']':
                items.append(self.value())
                if self.peek() == ',':
                    self.take(',')
            self.take(']')
            return items
        if tok == '{':
            return self.body()
        if tok in ('true', 'false'):
            return tok == 'true'
        if tok in self.vars:
            return self.vars[tok]
        raise SystemExit(f"bp_flags: unknown value {tok!r}")

    def body(self):
        props = {}
        while self.peek() != '}':
            name = self.take()
            self.take(':')
            props[name] = self.value()
            if self.peek() == ',':
                self.take(',')
        self.take('}')
        return props

    def file(self):
        modules = {}
        while self.peek() is not None:
            name = self.take()
            if self.peek() == '=':
                self.take('=')
                self.vars[name] = self.value()
            elif self.peek() == '+':  # a += b
                self.take('+')
                self.take('=')
                self.vars[name] = self.vars[name] + self.value()
            else:
                self.take('{')
                props = self.body()
                if 'name' in props:
                    modules[props['name']] = props
        return modules


def main():
    path, module, prop = sys.argv[1:4]
    with open(path, encoding='utf-8') as f:
        modules = Parser(tokens(f.read())).file()
    if module not in modules:
        raise SystemExit(f"bp_flags: no module {module} in {path}")
    chain = [modules[d] for d in modules[module].get('defaults', [])] + [modules[module]]
    if prop == 'cpp_std':
        std = [m['cpp_std'] for m in chain if 'cpp_std' in m]
        if std:
            print(std[-1])
        return
    for m in chain:
        for flag in m.get(prop, []):
            print(flag)
    if prop == 'cppflags':
        # Soong compiles C++ without RTTI unless a module asks for it.
        rtti = [m['rtti'] for m in chain if 'rtti' in m]
        print('-frtti' if rtti and rtti[-1] else '-fno-rtti')


main()
