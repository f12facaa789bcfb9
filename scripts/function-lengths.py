#!/usr/bin/env python3
"""List C++ function definitions, longest first, with their length in lines.

Usage: scripts/function-lengths.py src | head

A function's length runs from the first line of its signature (the first
non-blank line after the previous ';', '{', '}' or preprocessor line at the
enclosing scope) to the line of its closing brace, both included. Only
outermost function bodies count (lambdas and local classes belong to the
function that holds them). Bodies are found by brace matching on the source
with comments, strings and character literals blanked out.
"""
import os
import re
import signal
import sys

# A reader that stops early (head) is no failure.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)

def blank(src):
    out = list(src); i = 0; n = len(src)
    while i < n:
        c = src[i]
        if src.startswith('//', i):
            j = src.find('\n', i); j = n if j < 0 else j
            for k in range(i, j): out[k] = ' '
            i = j
        elif src.startswith('/*', i):
            j = src.find('*/', i + 2); j = n if j < 0 else j + 2
            for k in range(i, j):
                if src[k] != '\n': out[k] = ' '
            i = j
        elif c == 'R' and src.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', src[i:])
            end = src.find(')' + m.group(1) + '"', i) + len(m.group(1)) + 2
            for k in range(i + 1, end):
                if src[k] != '\n': out[k] = ' '
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and src[i-1].isalnum())):
            j = i + 1
            while j < n and src[j] != c:
                j += 2 if src[j] == '\\' else 1
            for k in range(i + 1, j): out[k] = ' '
            i = j + 1
        else:
            i += 1
    s = ''.join(out)
    # preprocessor lines become statement ends
    return re.sub(r'(?m)^[ \t]*#.*$', lambda m: ';' + ' ' * (len(m.group(0)) - 1) if m.group(0) else m.group(0), s)

CONTROL = re.compile(r'\b(if|for|while|switch|catch|do|else|try)\s*$')
SCOPE = re.compile(r'\b(namespace|class|struct|union|enum|extern)\b')

def functions(path):
    src = open(path, encoding='utf-8', errors='replace').read()
    s = blank(src)
    line_of = lambda pos: s.count('\n', 0, pos) + 1
    res = []
    stack = []  # kinds of open braces: 'scope' or 'other'
    last_end = 0  # position after last ; { } at current scope
    i = 0; n = len(s)
    while i < n:
        c = s[i]
        if c == ';':
            if not stack or stack[-1] == 'scope': last_end = i + 1
        elif c == '}':
            if stack: stack.pop()
            last_end = i + 1
        elif c == '{':
            if stack and stack[-1] != 'scope':
                stack.append('other'); i += 1; continue
            head = s[last_end:i]
            h = head.strip()
            is_func = False
            if SCOPE.search(h) and ')' not in h.split(SCOPE.findall(h)[-1])[0] and not re.search(r'\)\s*(const|noexcept|override|final|\s)*$', h):
                kind = 'scope'
            elif h.endswith('=') or re.search(r'=\s*$', h) or h == '':
                kind = 'other'
            elif ')' in h and not CONTROL.search(h.split('(')[0]):
                kind = 'func'
            else:
                kind = 'other'
            if kind == 'func':
                # match body
                depth = 1; j = i + 1
                while j < n and depth:
                    if s[j] == '{': depth += 1
                    elif s[j] == '}': depth -= 1
                    j += 1
                    if depth == 0:
                        k = j
                        while k < n and s[k].isspace(): k += 1
                        if k < n and s[k] in ',{':
                            # brace initialiser of a constructor: go on to the body
                            while k < n and s[k] != '{': k += 1
                            if k < n: depth = 1; j = k + 1
                m = re.search(r'\S', head)
                start = last_end + (m.start() if m else 0)
                a, b = line_of(start), line_of(j - 1)
                name = re.sub(r'\s+', ' ', h.split('(')[0]).split(' ')[-1]
                res.append((b - a + 1, path, a, name))
                i = j; last_end = j; continue
            stack.append(kind); last_end = i + 1
        i += 1
    return res

allf = []
for root in sys.argv[1:]:
    for d, _, fs in os.walk(root):
        for f in fs:
            if f.endswith(('.cpp', '.h', '.hpp', '.cc')):
                allf += functions(os.path.join(d, f))
allf.sort(reverse=True)
for ln, p, a, name in allf:
    print(f'{ln:5d}  {p}:{a}  {name}')
