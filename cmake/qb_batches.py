#!/usr/bin/env python3
"""Deals the sources of each target into batches that compile as one file.

Input (argv[1]): lines "<target>\t<batch size>\t<source>;<source>;...".
Output (argv[2]): lines "<target>\t<source>|<source>|...", one a batch (a
'|', since CMake reads a ';' in a line as a list's separator).

Files compiled together share one scope: a helper that two files each keep
in an anonymous namespace (or as a static, constexpr or inline name of a
namespace, or a macro) would be defined twice. Each file's such names are
read here with a rough scan of its tokens, and no batch gets two files that
declare the same one, so the files need no renaming to be batched; a file
with a using-directive at namespace scope comes last in its batch, and no
batch gets two of them. The scan
errs towards seeing too many names: that only makes a batch smaller.
"""
import re
import sys

_COMMENT_OR_LITERAL = re.compile(
    r'//[^\n]*'
    r'|/\*.*?\*/'
    r'|R"(?P<delim>[^(\s]{0,16})\(.*?\)(?P=delim)"'
    r'|"(?:\\.|[^"\\\n])*"'
    r"|'(?:\\.|[^'\\\n])*'",
    re.S)
_TOKEN = re.compile(r'[A-Za-z_]\w*|::|->|\[\[|\]\]|[{}()\[\];=<>,.]')
_DEFINE = re.compile(r'^\s*#\s*define\s+(\w+)', re.M)
_PREPROCESSOR = re.compile(r'^\s*#(?:[^\n]*\\\n)*[^\n]*', re.M)
_TAGS = {'struct', 'class', 'union', 'enum'}
_USING = '<using namespace>'
# GoogleTest's and the standard library's literals: common to most test
# files, and names no file of ours declares.
_HARMLESS_USING = re.compile(r'^(:: )?(testing|std :: (\w+ :: )?\w*literals)$')
_INTERNAL = {'static', 'constexpr', 'const', 'inline', 'using', 'constinit'}


def _strip(text):
    def blank(match):
        token = match.group(0)
        if token.startswith('"') or token.startswith('R"'):
            return '""'
        if token.startswith("'"):
            return "''"
        return ' ' * token.count('\n') + ' ' if token.startswith('/*') else ' '
    return _COMMENT_OR_LITERAL.sub(blank, text)


def _declared_name(head):
    """The name a declaration at namespace scope introduces, or None."""
    tokens = []
    skip = 0
    for token in head:  # drop attributes
        if token == '[[':
            skip += 1
        elif token == ']]':
            skip -= 1
        elif skip == 0:
            tokens.append(token)
    if tokens and tokens[0] == 'template':
        depth = 0
        for index, token in enumerate(tokens[1:], 1):
            if token == '<':
                depth += 1
            elif token == '>':
                depth -= 1
                if depth == 0:
                    tokens = tokens[index + 1:]
                    break
    if not tokens:
        return None
    if tokens[0] in ('using',) and len(tokens) > 2 and tokens[2] == '=':
        return tokens[1]
    if tokens[0] in ('using', 'namespace', 'extern', 'friend'):
        return None
    if tokens[0] == 'typedef':
        words = [t for t in tokens if re.match(r'[A-Za-z_]', t)]
        return words[-1] if len(words) > 1 else None
    for index, token in enumerate(tokens):
        if token in _TAGS:
            rest = [t for t in tokens[index + 1:] if t not in ('class', 'struct', 'final')]
            if rest and re.match(r'[A-Za-z_]', rest[0]):
                return rest[0]
            return None
    first = tokens[0]
    if re.fullmatch(r'[A-Z][A-Z0-9_]+', first):
        # A macro at namespace scope: TEST(...), MATCHER_P(name, ...).
        if first.startswith('MATCHER') and len(tokens) > 2:
            return tokens[2]
        return None
    # Skip balanced angle brackets, then look again.
    depth = 0
    previous = None
    for token in tokens:
        if token == '<':
            depth += 1
            continue
        if token == '>':
            depth -= 1
            continue
        if depth > 0:
            continue
        if token in ('(', '=', '[', '{', ';'):
            if previous and re.match(r'[A-Za-z_]', previous) and previous != 'operator':
                return previous
            return None
        previous = token
    if previous and re.match(r'[A-Za-z_]', previous):
        return previous
    return None


def scan(path):
    """The names one file keeps local, and the names it uses unqualified."""
    try:
        with open(path, encoding='utf-8', errors='replace') as handle:
            text = _strip(handle.read())
    except OSError:
        return set(), set()
    names = set('#' + name for name in _DEFINE.findall(text))
    text = _PREPROCESSOR.sub(' ', text)
    tokens = _TOKEN.findall(text)
    uses = set()
    for previous, token in zip(['']+tokens, tokens):
        if previous not in ('::', '.', '->') and re.match(r'[A-Za-z_]', token):
            uses.add(token)
    # A macro another file defines changes every use of its name here.
    uses |= set('#' + name for name in uses)
    scopes = []   # 'ns', 'anon' or 'other'
    head = []
    other_depth = 0

    def record():
        if not head:
            return
        name = _declared_name(head + [';'])
        if not name or name not in head:
            return
        at = head.index(name)
        if at > 0 and head[at - 1] == '::':
            return   # a member or a name declared elsewhere, defined here
        if 'anon' in scopes or any(t in _INTERNAL for t in head[:at]):
            names.add(name)

    for token in tokens:
        if other_depth:
            if token == '{':
                other_depth += 1
            elif token == '}':
                other_depth -= 1
            continue
        if token == '{':
            if head and head[0] in ('namespace', 'inline') and 'namespace' in head[:2]:
                named = [t for t in head if t not in ('namespace', 'inline', '::')]
                scopes.append('ns' if named else 'anon')
                head = []
            elif head == ['extern']:
                scopes.append('ns')
                head = []
            else:
                record()
                other_depth = 1
                head = ['}']   # what follows the body belongs to no new name
        elif token == '}':
            if scopes:
                scopes.pop()
            head = []
        elif token == ';':
            if head[:2] == ['using', 'namespace'] and not _HARMLESS_USING.match(' '.join(head[2:])):
                # Its names stay visible in every file after it in the batch.
                names.add(_USING)
            elif head != ['}']:
                record()
            head = []
        else:
            if head == ['}']:
                # A function body ended without ';': a new declaration begins,
                # unless this is the declarator list of a type just defined.
                head = [] if token not in ('=',) else head
                if head == ['}']:
                    continue
            head.append(token)
    return names, uses


def local_names(path):
    return scan(path)[0]


def deal(size, sources):
    scans = [scan(path) for path in sources]
    count = len(sources)
    wanted = max(1, -(-count // size))
    batches = [[] for _ in range(wanted)]
    kept = [set() for _ in range(wanted)]
    used = [set() for _ in range(wanted)]
    for index, path in enumerate(sources):
        names, uses = scans[index]
        fits = [b for b in range(len(batches))
                if len(batches[b]) < size and not (names & (kept[b] | used[b])) and not (uses & kept[b])]
        if fits:
            chosen = min(fits, key=lambda b: (len(batches[b]), b))
        else:
            batches.append([])
            kept.append(set())
            used.append(set())
            chosen = len(batches) - 1
        batches[chosen].append(path)
        kept[chosen] |= names
        used[chosen] |= uses
    # A file whose using-directive would reach the files after it comes last.
    order = {path: _USING in scans[index][0] for index, path in enumerate(sources)}
    return [sorted(batch, key=lambda path: order[path]) for batch in batches if batch]


def main():
    with open(sys.argv[1], encoding='utf-8') as handle:
        requests = [line.rstrip('\n').split('\t') for line in handle if line.strip()]
    lines = []
    for target, size, joined in requests:
        sources = [s for s in joined.split(';') if s]
        for batch in deal(int(size), sources):
            lines.append(target + '\t' + '|'.join(batch))
    with open(sys.argv[2], 'w', encoding='utf-8') as handle:
        handle.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
