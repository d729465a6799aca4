#!/usr/bin/env python3
"""Deals the sources of each target into batches that compile as one file.

Input (argv[1]): lines "<target>\t<batch size>\t<fill|spread>\t<source>;<source>;...".
Output (argv[2]): lines "<target>\t<source>|<source>|...", one a batch (a
'|', since CMake reads a ';' in a line as a list's separator); a source
marked '*<name>' is included through its renamed copy of that name, and an
item marked '+' is
a header the batch includes ahead of the sources with a using-directive.

Files compiled together share one scope: a helper that two files each keep
in an anonymous namespace (or as a static, constexpr or inline name of a
namespace, or a macro) would be defined twice. Each file's such names are
read here with a rough scan of its tokens, and no batch gets two files that
declare the same one, so the files need no renaming to be batched; a file
with a using-directive at namespace scope comes last in its batch, and a
batch gets two of them only when their directives are the same, stand in the
same namespaces and come before anything else the files declare (their
headers are then included ahead of them). The scan
errs towards seeing too many names: that only makes a batch smaller.
"""
import functools
import os
import re
import sys
try:
    # Python's own, built in: loading OpenSSL's (hashlib) took 7 ms CPU of
    # every renaming step.
    from _sha256 import sha256
except ImportError:
    from hashlib import sha256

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
# What a word of _TOKEN starts with, and no other token does.
_WORD_FIRST = frozenset('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_')
_QUALIFYING = ('::', '.', '->')
_USING = '<using namespace>'
# GoogleTest's and the standard library's literals: common to most test
# files, and names no file of ours declares.
_HARMLESS_USING = re.compile(r'^(:: )?(testing|std :: (\w+ :: )?\w*literals)$')
_INTERNAL = {'static', 'constexpr', 'const', 'inline', 'using', 'constinit'}
# A function's definition is local (or, inline, defined again by each file)
# only through these; a 'const' before its name belongs to its return type.
_INTERNAL_FUNCTION = {'static', 'constexpr', 'consteval', 'inline'}


def _strip(text):
    def blank(match):
        token = match.group(0)
        if token.startswith('"') or token.startswith('R"'):
            return '""'
        if token.startswith("'"):
            return "''"
        return ' ' * token.count('\n') + ' ' if token.startswith('/*') else ' '
    return _COMMENT_OR_LITERAL.sub(blank, text)


def _strip_lines(text):
    """As _strip, keeping every line where it was."""
    def blank(match):
        token = match.group(0)
        lines = '\n' * token.count('\n')
        if token.startswith('"') or token.startswith('R"'):
            return '""' + lines
        if token.startswith("'"):
            return "''"
        return ' ' + lines
    return _COMMENT_OR_LITERAL.sub(blank, text)


# A configure reads each source for its local names, its namespaces, its
# qualified names and its renaming, and a build step each header of its
# sources: read and blanked once a file, not once a question.
@functools.lru_cache(maxsize=None)
def _source_text(path):
    """The file's text, or '' when it cannot be read (it then declares and
    includes nothing)."""
    try:
        with open(path, encoding='utf-8', errors='replace') as handle:
            return handle.read()
    except OSError:
        return ''


@functools.lru_cache(maxsize=None)
def _stripped(path):
    return _strip(_source_text(path))


@functools.lru_cache(maxsize=None)
def _code(path):
    """The file's text without comments, literals and preprocessor lines."""
    return _PREPROCESSOR.sub(' ', _stripped(path))


_USING_LINE = re.compile(r'^\s*using\s+namespace\s+([^;]*);', re.M)
_DIRECTIVE = re.compile(r'\s*#\s*(\w+)')
_INCLUDE_ARGUMENT = re.compile(r'\s*#\s*include\s*([<"][^<>"]+[>"])\s*$')


def using_prelude(path):
    """The includes before the file's first using-directive (other than the
    harmless ones), or None when the preprocessor does anything else before
    it. Another file's directive reaches this file's text from its start,
    and the headers this file is the first of its batch to include; with
    them included before every file with a directive, only the file's own
    text after its includes meets the other's directive."""
    raw = _source_text(path)
    text = _strip_lines(raw)
    for match in _USING_LINE.finditer(text):
        if not _HARMLESS_USING.match(' '.join(_TOKEN.findall(match.group(1)))):
            end = text.count('\n', 0, match.start())
            break
    else:
        return None
    includes = []
    for stripped, line in zip(text.split('\n')[:end], raw.split('\n')[:end]):
        directive = _DIRECTIVE.match(stripped)
        if not directive or directive.group(1) == 'pragma':
            continue
        argument = _INCLUDE_ARGUMENT.match(line) if directive.group(1) == 'include' else None
        if not argument:
            return None
        includes.append(argument.group(1))
    return includes


def _outside(tokens, opening, closing):
    """The tokens that stand outside every opening ... closing pair."""
    kept = []
    depth = 0
    for token in tokens:
        if token == opening:
            depth += 1
        elif token == closing:
            depth -= 1
        elif depth == 0:
            kept.append(token)
    return kept


def _declared_name(head):
    """The name a declaration at namespace scope introduces, or None."""
    tokens = _outside(head, '[[', ']]')   # drop attributes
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
        if token == '(':
            break
        if token in _TAGS:
            rest = [t for t in tokens[index + 1:] if t not in ('class', 'struct', 'final')]
            if rest and re.match(r'[A-Za-z_]', rest[0]):
                return rest[0]
            return None
    first = tokens[0]
    if re.fullmatch(r'[A-Z][A-Z0-9_]+', first) and len(tokens) > 1 and tokens[1] == '(':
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
    names, uses, _ = scan_full(path)
    return names, uses


def scan_full(path):
    """As scan, and the names the file uses after '.', '->' or '::'."""
    names, uses, qualified = _scan_full(path)
    return set(names), set(uses), set(qualified)


# Each source is read by the dealing and again by its renaming, and a
# configure deals every target's sources: scanned once a file, the answer
# is copied out, since callers add to the sets they get.
# Kept for the files of the target being dealt (its qualifier heads are
# read after its scans), not for the whole tree's.
@functools.lru_cache(maxsize=256)
def _tokens(path):
    """The tokens of the file's code, and of all of it with the
    preprocessor's lines, read in one pass (a directive is whole lines: no
    token crosses its ends)."""
    text = _stripped(path)
    everything = []
    tokens = []
    last = 0
    for directive in _PREPROCESSOR.finditer(text):
        code = _TOKEN.findall(text, last, directive.start())
        tokens += code
        everything += code
        everything += _TOKEN.findall(text, directive.start(), directive.end())
        last = directive.end()
    code = _TOKEN.findall(text, last)
    tokens += code
    everything += code
    return tokens, everything


@functools.lru_cache(maxsize=None)
def _scan_full(path):
    text = _stripped(path)
    names = set('#' + name for name in _DEFINE.findall(text))
    tokens, everything = _tokens(path)
    # Qualified uses are read from macro bodies too: a renaming reaches them.
    qualified = {token for previous, token in zip([''] + everything, everything)
                 if previous in _QUALIFYING and token[0] in _WORD_FIRST}
    uses = {token for previous, token in zip([''] + tokens, tokens)
            if previous not in _QUALIFYING and token[0] in _WORD_FIRST}
    # A macro another file defines changes every use of its name here.
    uses |= set('#' + name for name in uses)
    scopes = []   # 'ns', 'anon' or 'other'
    scope_heads = []   # each open namespace's head, for where a using-directive stands
    head = []
    other_depth = 0
    declared = False   # a declaration came before (a using-directive after it is late)

    def record(body=False):
        nonlocal declared
        if not head:
            return
        declared = True
        name = _declared_name(head + [';'])
        if not name or name not in head:
            return
        at = head.index(name)
        if at > 0 and head[at - 1] == '::':
            return   # a member or a name declared elsewhere, defined here
        internal = _INTERNAL
        if body and at + 1 < len(head) and head[at + 1] == '(':
            internal = _INTERNAL_FUNCTION   # a function's definition
        specifiers = _outside(head[:at], '<', '>')   # not its type's template arguments
        if 'anon' in scopes or any(t in internal for t in specifiers):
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
                scope_heads.append(' '.join(head))
                head = []
            elif head == ['extern']:
                scopes.append('ns')
                scope_heads.append('extern')
                head = []
            else:
                record(body=True)
                other_depth = 1
                head = ['}']   # what follows the body belongs to no new name
        elif token == '}':
            if scopes:
                scopes.pop()
                scope_heads.pop()
            head = []
        elif token == ';':
            if head[:2] == ['using', 'namespace'] and _HARMLESS_USING.match(' '.join(head[2:])):
                pass
            elif head[:2] == ['using', 'namespace']:
                # Its names stay visible in every file after it in the batch.
                # Files whose directives are the same, in the same
                # namespaces, before anything else they declare, see the same
                # names with or without the others': they may share a batch.
                names.add(_USING)
                where = '/'.join(scope_heads)
                if declared or using_prelude(path) is None:
                    names.add(_USING + ' !' + path)
                else:
                    names.add(_USING + ' ' + where + ': ' + ' '.join(head[2:]))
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
    return names, uses, qualified


def local_names(path):
    return scan(path)[0]


# Renaming. A file compiled in a batch through a copy of its own has every
# name it keeps local renamed in that copy (a suffix from its path), so the
# name no longer meets another file's: most file-local helpers then need no
# batch of their own. A name is renamed only where that cannot change what
# any other use binds to: not a macro, not a name the file also uses after
# '.', '->' or '::' (a member of the same name), not an identifier of any of
# our headers the file includes (a member a method body reaches unqualified,
# an overload a header declares), and not an identifier of the standard,
# C library, GoogleTest or fmt headers (customization points found by
# argument-dependent lookup: PrintTo, format_as, swap, begin ...).
# It pays for itself: the test configuration's cold build (scripts/build
# test from an empty build folder, no compiler cache, 4 jobs; user + system
# CPU time) took 3449 CPU-seconds with it, in 443 objects, and 3920 without
# it (no file dealt through a copy), in 556: the 180 renaming steps save
# 471 CPU-seconds, 12 % of the build without them. Both ran side by side on
# a shared 15-core machine (load 20 to 35) on 2026-12-28, the build without
# it finishing alone at a lower load, which if anything favoured it. The
# tree before the execution assembly's header was lightened (9 of the
# tree's headers where it had 131) took 3129 at a load of 15 to 25: the
# difference is the load's, as 18 objects include that header and they
# include the roads' headers too, so a lighter closure does not make the
# renaming unnecessary.
_IDENT = re.compile(r'[A-Za-z_]\w*')
_QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# The same, found after a newline: the search then skips to each newline,
# where a pattern that starts with '^' is tried at every character (four
# times the time, for every header a build step reads).
_QUOTED_INCLUDE_LINE = re.compile(r'\n\s*#\s*include\s*"([^"]+)"')


def _quoted_includes(text):
    """_QUOTED_INCLUDE.findall(text)."""
    return _QUOTED_INCLUDE_LINE.findall('\n' + text)


# A test's suite and fixture names are its identity (filters, reports, the
# children a crash test starts by name): never renamed.
_TEST_MACRO = re.compile(r'\b(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|TYPED_TEST_SUITE|TYPED_TEST_SUITE_P|'
                         r'REGISTER_TYPED_TEST_SUITE_P|INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TYPED_TEST_SUITE_P|'
                         r'FRIEND_TEST|GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST)\s*\(([^()]*)')
_NEVER_RENAMED = {'operator', 'main', 'final', 'override', 'noexcept', 'requires',
                  'concept', 'template', 'typename', 'decltype', 'auto'}


@functools.lru_cache(maxsize=None)
def _identifiers(path):
    return frozenset(_IDENT.findall(_stripped(path)))


def _mentions(path, name):
    """Whether the name is an identifier of the file. Only a file whose text
    holds the name somewhere is read for its identifiers (one outside
    comments and literals is a piece of the text): most of the headers a
    build step's sources include hold none of their local names."""
    return name in _source_text(path) and name in _identifiers(path)


class Renamer:
    def __init__(self, roots, external, whole_tree=False):
        self.roots = roots
        self.external = external
        self._found = {}
        # A configure asks about every source, and so about each header for
        # many names: there each is read for its identifiers at once.
        self._mentions = (lambda path, name: name in _identifiers(path)) if whole_tree else _mentions

    def _included(self, path):
        """Our headers the file includes itself, found."""
        if path not in self._found:
            found = (self.resolve(path, name) for name in _quoted_includes(_source_text(path)))
            self._found[path] = [f for f in found if f]
        return self._found[path]

    def resolve(self, including, name):
        return self._resolve(os.path.dirname(including), name)

    # Most of a configure's file lookups are the same header from the same
    # folder again: each source's include closure is walked anew.
    @functools.lru_cache(maxsize=None)
    def _resolve(self, folder, name):
        for base in [folder] + self.roots:
            candidate = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(candidate):
                return candidate
        return None

    def closure(self, path):
        """Our headers the file includes, directly or through others."""
        seen = []
        known = {path}
        pending = [path]
        while pending:
            current = pending.pop()
            for found in self._included(current):
                if found not in known:
                    known.add(found)
                    seen.append(found)
                    pending.append(found)
        return seen

    def renamable(self, path):
        """(names the file keeps local that a copy renames, the headers read)."""
        names, _, qualified = scan_full(path)
        for arguments in _TEST_MACRO.findall(_stripped(path)):
            qualified |= set(_IDENT.findall(arguments))
        headers = self.closure(path)
        chosen = set()
        for name in names:
            if name.startswith((_USING, '#')) or name in _NEVER_RENAMED:
                continue
            if name in qualified or name in self.external:
                continue
            if any(self._mentions(header, name) for header in headers):
                continue
            chosen.add(name)
        return chosen, headers


# Names found through argument-dependent lookup by the libraries we use.
_CUSTOMIZATION_POINTS = {'swap', 'begin', 'end', 'cbegin', 'cend', 'rbegin', 'rend', 'size', 'ssize',
                         'empty', 'data', 'get', 'to_string', 'hash_value', 'format_as', 'PrintTo',
                         'AbslHashValue', 'AbslStringify', 'tag_invoke', 'iter_swap', 'iter_move'}


_C_DECLARED = [re.compile(r'\b([A-Za-z_]\w*)\s*\('),
               re.compile(r'#\s*define\s+([A-Za-z_]\w*)'),
               re.compile(r'\b(?:struct|union|enum)\s+([A-Za-z_]\w*)'),
               re.compile(r'\btypedef\b[^;{}]*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)?;'),
               re.compile(r'\bextern\b[^;(){}]*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)?;')]


def _files_under(folder):
    for root, _, files in os.walk(folder):
        for name in files:
            yield os.path.join(root, name)


def _read_stripped(path):
    try:
        with open(path, encoding='utf-8', errors='replace') as handle:
            return _strip(handle.read())
    except OSError:
        return ''


def _c_library_headers():
    """The C library's and the kernel's headers (Debian's packages), or else
    every header of the system folder."""
    import subprocess   # here: the build steps, which never ask, need not load it
    try:
        listed = subprocess.run(['dpkg', '-L', 'libc6-dev', 'linux-libc-dev'], capture_output=True,
                                text=True, check=True).stdout.split('\n')
        headers = [p for p in listed if p.endswith('.h') and os.path.isfile(p)]
        if headers:
            return headers
    except (OSError, subprocess.CalledProcessError):
        pass
    return [p for p in _files_under('/usr/include') if p.endswith('.h') and '/c++/' not in p]


def external_identifiers(out):
    """The names of the system headers a renamed name must not meet: what
    the C library declares (globally, so an unqualified use may mean it, and
    its macros replace any use), the standard library's functions (found
    through argument-dependent lookup on its types), and every identifier
    of GoogleTest, GoogleMock and fmt (test files bring testing's names in
    with a using-directive)."""
    found = set(_CUSTOMIZATION_POINTS)
    for folder in ('/usr/include/c++', '/usr/include/x86_64-linux-gnu/c++'):
        for path in _files_under(folder):
            found |= set(_C_DECLARED[0].findall(_read_stripped(path)))
    for folder in ('/usr/include/gtest', '/usr/include/gmock', '/usr/include/fmt'):
        for path in _files_under(folder):
            found |= set(_IDENT.findall(_read_stripped(path)))
    for path in _c_library_headers():
        text = _read_stripped(path)
        for pattern in _C_DECLARED:
            found |= set(pattern.findall(text))
    with open(out, 'w', encoding='utf-8') as handle:
        handle.write('\n'.join(sorted(found)) + '\n')
    return found


class _SortedLines:
    """The lines of a sorted UTF-8 text (which sorts its bytes as their
    characters), each looked up by bisection. A build step that renames
    asks about a few dozen of the some 60,000 outside identifiers: reading
    them all into a set took 17 ms CPU of every step."""

    def __init__(self, data):
        self.data = data

    def __contains__(self, word):
        text = self.data
        word = word.encode('utf-8')
        low, high = 0, len(text)   # each the start of a line, or the end
        while low < high:
            middle = (low + high) // 2
            newline = text.rfind(b'\n', low, middle)
            start = newline + 1 if newline >= 0 else low
            end = text.find(b'\n', start, high)
            if end < 0:
                end = high
            line = text[start:end]
            if line == word:
                return True
            if line < word:
                low = end + 1
            else:
                high = start
        return False


def read_external(path):
    # One identifier a line, sorted (external_identifiers).
    with open(path, 'rb') as handle:
        return _SortedLines(handle.read())


def suffix(root, path):
    """A suffix of the file's path below the tree, the same in every clone."""
    rel = os.path.relpath(path, root)
    return '_qbu' + sha256(rel.encode()).hexdigest()[:8]


def renamed_text(path, names, tag, copy_dir):
    """The file's text with the names renamed outside comments and literals,
    its own "..." includes made to resolve from the copy's folder, and a
    #line naming the source so that diagnostics and line tables point there."""
    with open(path, encoding='utf-8', errors='replace') as handle:
        text = handle.read()

    def rename(code):
        if not any(name in code for name in names):
            return code   # most pieces hold none of them
        out = []
        last = 0
        for match in _IDENT.finditer(code):
            word = match.group(0)
            if word not in names:
                continue
            before = code[:match.start()].rstrip()
            if before.endswith(('.', '->', '::')) and not before.endswith('...'):
                continue
            out.append(code[last:match.start()])
            out.append(word + tag)
            last = match.end()
        out.append(code[last:])
        return ''.join(out)

    def include(match):
        # The compiler looks for a "..." include beside the including file
        # first: beside the source, not the copy.
        name = match.group(1)
        beside = os.path.join(os.path.dirname(path), name)
        if os.path.isfile(beside):
            return match.group(0).replace('"' + name + '"', '"' + os.path.relpath(beside, copy_dir) + '"')
        return match.group(0)

    pieces = []
    last = 0
    for match in _COMMENT_OR_LITERAL.finditer(text):
        pieces.append(rename(text[last:match.start()]))
        pieces.append(match.group(0))
        last = match.end()
    pieces.append(rename(text[last:]))
    body = _QUOTED_INCLUDE.sub(include, ''.join(pieces))
    line = '#line 1 "%s"\n' % os.path.relpath(path, copy_dir)
    return line + body


def write_if_changed(path, content):
    try:
        with open(path, encoding='utf-8') as handle:
            if handle.read() == content:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + '.tmp', 'w', encoding='utf-8') as handle:
        handle.write(content)
    os.replace(path + '.tmp', path)


def copy_names(root, paths):
    """Each copied file's name in its target's folder of copies: its own,
    or, where two of the target's files share it (a group's libraries), its
    path below the tree."""
    count = {}
    for path in paths:
        count[os.path.basename(path)] = count.get(os.path.basename(path), 0) + 1
    return {path: (os.path.basename(path) if count[os.path.basename(path)] == 1
                   else os.path.relpath(path, root).replace(os.sep, '__'))
            for path in paths}


def make_copies(root, external_file, depfile, stamp, copy_dir, items):
    """Build step: writes the renamed copy of each source ("<source>*<copy's
    name>", only when its text changes) and a dependency file naming every
    file the renaming read, for the stamp as Ninja names it (its path from
    the build folder, where the step runs)."""
    renamer = Renamer([os.path.join(root, 'src'), os.path.join(root, 'tests')], read_external(external_file))
    read = set()
    for item in items:
        path, _, name = item.rpartition('*')
        names, headers = renamer.renamable(path)
        read.update(headers)
        read.add(path)
        write_if_changed(os.path.join(copy_dir, name),
                         renamed_text(path, names, suffix(root, path), copy_dir))
    with open(depfile, 'w', encoding='utf-8') as handle:
        handle.write(stamp + ': ' + ' '.join(sorted(p.replace(' ', '\\ ') for p in read)) + '\n')
    with open(stamp, 'w', encoding='utf-8') as handle:
        handle.write('')


def _using_key(names):
    """None for a file without a using-directive at namespace scope, else
    what every other file with one in its batch must have alike."""
    keys = sorted(n for n in names if n.startswith(_USING + ' '))
    return tuple(keys) if keys else None


# Namespaces. A namespace nested under another whose last name is also the
# name of one nearer the root (qb::gamehost::platform and qb::platform) hides
# that one from the code inside its parent: a file there that writes
# platform::X means qb::platform, until another file of its batch declares
# the nested one. Such files are kept apart from the files that bring the
# nested namespace in.
_NAMESPACE_HEAD = re.compile(r'\bnamespace\s+((?:inline\s+)?\w+(?:\s*::\s*(?:inline\s+)?\w+)*)\s*\{')


@functools.lru_cache(maxsize=None)
def declared_namespaces(path):
    """The namespaces (name tuples from the root) the file declares."""
    text = _code(path)
    found = set()
    stack = []   # a namespace's names, or None for any other brace
    position = 0
    for match in re.finditer(r'\{|\}', text):
        if match.group(0) == '}':
            if stack:
                stack.pop()
            continue
        names = None
        # Most braces open no namespace: a head is looked for only where the
        # word stands since the last brace.
        if text.find('namespace', position, match.end()) >= 0:
            head = _NAMESPACE_HEAD.search(text, position, match.end())
            if head and head.end() == match.end():
                names = tuple(n for n in re.split(r'\s*::\s*', head.group(1).replace('inline ', ' ').strip()) if n)
            elif re.search(r'\bnamespace\s*\{$', text[position:match.end()]):
                names = ()
        if names is not None and all(s is not None for s in stack):
            outer = tuple(n for s in stack for n in s)
            full = outer + names
            for depth in range(len(outer) + 1, len(full) + 1):
                found.add(full[:depth])
            stack.append(names)
        else:
            stack.append(None)
        position = match.end()
    return frozenset(found)


_QUALIFIER_HEAD = re.compile(r'(?<![\w:])\s*\b(\w+)\s*::')


@functools.lru_cache(maxsize=None)
def qualifier_heads(path):
    """The names the file writes first in a qualified name (x in x::y)."""
    tokens = _tokens(path)[1]
    return frozenset(token for previous, token, after in zip([''] + tokens, tokens, tokens[1:] + [''])
                     if after == '::' and previous != '::' and token[0] in _WORD_FIRST)


def namespace_hazards(sources, renamer):
    """For each file: the hiding namespaces it brings in (itself or through
    our headers), and those that would change what it means by a qualified
    name: it writes their last name first in one, from inside their parent,
    without seeing them."""
    seen = []
    for path in sources:
        spaces = set(declared_namespaces(path))
        for header in (renamer.closure(path) if renamer else []):
            spaces |= declared_namespaces(header)
        seen.append(spaces)
    every = set().union(*seen) if seen else set()
    hiding = set()
    for nested in every:
        for outer in every:
            if (len(outer) < len(nested) and outer[-1] == nested[-1]
                    and nested[:len(outer) - 1] == outer[:-1]):
                hiding.add(nested)
    result = []
    for path, spaces in zip(sources, seen):
        brings = spaces & hiding
        heads = qualifier_heads(path)
        own = declared_namespaces(path)
        writes = set(n for n in hiding - spaces
                     if n[-1] in heads and any(o[:len(n) - 1] == n[:-1] for o in own))
        result.append((brings, writes))
    return result


def deal(size, sources, renamer=None, fill=False):
    """Batches of at most size files; with a renamer, each file's renamable
    names take no part in the clashes (its copy renames them). Spread deals
    each file to the batch with the fewest; fill to the first with room, so
    that neighbouring files (a library's, of a group of libraries) share a
    batch, in batches of about the same size."""
    scans = []
    renamed = []
    keys = []
    for path in sources:
        names, uses = scan(path)
        chosen = renamer.renamable(path)[0] if renamer else set()
        if chosen:
            names = names - chosen
        keys.append(_using_key(names))
        scans.append((set(n for n in names if not n.startswith(_USING)), uses))
        renamed.append(bool(chosen))
    hazards = namespace_hazards(sources, renamer)
    count = len(sources)
    wanted = max(1, -(-count // size))
    if fill:
        size = -(-count // wanted)
    batches = [[] for _ in range(wanted)]
    kept = [set() for _ in range(wanted)]
    used = [set() for _ in range(wanted)]
    usings = [None] * wanted
    brought = [set() for _ in range(wanted)]
    written = [set() for _ in range(wanted)]
    for index, path in enumerate(sources):
        names, uses = scans[index]
        key = keys[index]
        brings, writes = hazards[index]
        fits = [b for b in range(len(batches))
                if len(batches[b]) < size and not (names & (kept[b] | used[b])) and not (uses & kept[b])
                and (key is None or usings[b] is None or usings[b] == key)
                and not (brings & written[b]) and not (writes & brought[b])]
        if fits and fill:
            chosen = fits[0]
        elif fits:
            chosen = min(fits, key=lambda b: (len(batches[b]), b))
        else:
            batches.append([])
            kept.append(set())
            used.append(set())
            usings.append(None)
            brought.append(set())
            written.append(set())
            chosen = len(batches) - 1
        batches[chosen].append(index)
        kept[chosen] |= names
        used[chosen] |= uses
        brought[chosen] |= brings
        written[chosen] |= writes
        if key is not None:
            usings[chosen] = key
    # A file whose using-directive would reach the files after it comes last.
    result = []
    for batch in batches:
        if not batch:
            continue
        batch.sort(key=lambda i: keys[i] is not None)
        result.append([(sources[i], renamed[i], keys[i] is not None) for i in batch])
    return result


def batch_items(batch, renamer):
    """The answer's items of one batch: its files, a renamed one marked '*',
    and before the first of two or more with a using-directive, each include
    of theirs that comes before it, marked '+' (a header of the tree by its
    path, else as written), so that no header is first read after another
    file's directive."""
    items = []
    using = [path for path, _, has_using in batch if has_using]
    for path, copied, has_using in batch:
        if has_using and len(using) > 1 and path == using[0]:
            seen = set()
            for other in using:
                for spec in using_prelude(other) or []:
                    found = renamer.resolve(other, spec[1:-1]) if spec.startswith('"') else None
                    item = '+' + (found or spec)
                    if item not in seen:
                        seen.add(item)
                        items.append(item)
        items.append(path + ('*' if copied and len(batch) > 1 else ''))
    return items


def name_copies(root, lines):
    """Appends to each copied source of the answer's lines its copy's name."""
    copied = {}
    for target, items in lines:
        copied.setdefault(target, []).extend(i[:-1] for i in items if i.endswith('*'))
    names = {target: copy_names(root, paths) for target, paths in copied.items()}
    return [(target, [i + names[target][i[:-1]] if i.endswith('*') else i for i in items])
            for target, items in lines]


def main():
    if sys.argv[1] == 'compile':
        # The renaming steps run the script compiled (compile <file>):
        # compiling its source took 12 ms CPU of every step.
        import py_compile
        py_compile.compile(__file__, cfile=sys.argv[2], doraise=True)
        return
    if sys.argv[1] == 'copy':
        root, external_file, depfile, stamp, copy_dir = sys.argv[2:7]
        make_copies(root, external_file, depfile, stamp, copy_dir, sys.argv[7:])
        return
    request_file, answer_file, root, external_file = sys.argv[1:5]
    renamer = Renamer([os.path.join(root, 'src'), os.path.join(root, 'tests')],
                      external_identifiers(external_file), whole_tree=True)
    with open(request_file, encoding='utf-8') as handle:
        requests = [line.rstrip('\n').split('\t') for line in handle if line.strip()]
    lines = []
    for target, size, mode, joined in requests:
        sources = [s for s in joined.split(';') if s]
        for batch in deal(int(size), sources, renamer, fill=mode == 'fill'):
            lines.append((target, batch_items(batch, renamer)))
    with open(answer_file, 'w', encoding='utf-8') as handle:
        handle.write(''.join(target + '\t' + '|'.join(items) + '\n' for target, items in name_copies(root, lines)))


if __name__ == '__main__':
    main()
