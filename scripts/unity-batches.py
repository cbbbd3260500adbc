#!/usr/bin/env python3
"""Splits one library folder's .cpp files into unity batches that compile.

    unity-batches.py BATCH_SIZE FILE...

Prints one line per file: "<batch number> <file>", or "- <file>" for a file
that is compiled on its own. Files of one batch are compiled as one
translation unit, so a batch never holds two files that

  - both give a file-local name (a name in an unnamed namespace, a static
    function or variable, a file-level using-declaration) the same spelling,
  - where one defines a macro whose name the other spells anywhere,
  - that do not have the same file-level using-directives.

The scan is textual (comments, strings and character literals are blanked
first) and errs on the side of keeping files apart.
"""
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = {
    "const", "constexpr", "inline", "static", "extern", "thread_local", "volatile", "unsigned", "signed",
    "struct", "class", "enum", "union", "typename", "template", "operator", "noexcept", "override", "final",
    "auto", "void", "bool", "char", "int", "long", "short", "float", "double", "return", "consteval",
    "constinit", "mutable", "virtual", "explicit", "friend", "using", "typedef", "namespace", "decltype",
}


def blank(text):
    """Comments, string and character literals replaced by spaces (newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def scan(path):
    text = blank(open(path, encoding="utf-8", errors="replace").read())
    macros, local, directives = set(), {}, set()
    lines = []
    for line in text.split("\n"):
        m = re.match(r"\s*#\s*define\s+([A-Za-z_]\w*)", line)
        if m:
            macros.add(m.group(1))
        if re.match(r"\s*#", line):
            lines.append("")  # preprocessor lines carry no declarations
        else:
            lines.append(line)
    body = "\n".join(lines)
    tokens = set(IDENT.findall(body))

    # Walk the braces: "ns" (a named namespace), "anon" (an unnamed one) or
    # "other" (a class, function, initializer). Declarations are collected
    # where only namespaces enclose them.
    stack = []
    stmt = []  # tokens of the statement at namespace level so far
    pos = 0
    tok_re = re.compile(r"[A-Za-z_]\w*|::|[{}();=\[\]<>,:]")
    for m in tok_re.finditer(body):
        t = m.group(0)
        at_ns_level = all(k != "other" for k in stack)
        if t == "{":
            if at_ns_level:
                if stmt[-1:] == ["namespace"]:
                    stack.append("anon")
                elif "namespace" in stmt:
                    stack.append("ns")
                elif stmt == ["extern"]:  # extern "C" { (the string is blanked)
                    stack.append("ns")
                else:
                    record(stmt, stack, local, path)
                    stack.append("other")
                stmt = []
            else:
                stack.append("other")
        elif t == "}":
            if stack:
                stack.pop()
            if all(k != "other" for k in stack):
                stmt = []
        elif at_ns_level:
            if t == ";":
                if stmt[:2] == ["using", "namespace"]:
                    directives.add(" ".join(stmt))
                elif stmt[:1] == ["using"] and "=" not in stmt:
                    names = [x for x in stmt if IDENT.fullmatch(x)]
                    if names:
                        # The same using-declaration may appear in several files.
                        local.setdefault(names[-1], set()).add(" ".join(stmt))
                else:
                    record(stmt, stack, local, path)
                stmt = []
            else:
                stmt.append(t)
    return {"macros": macros, "local": local, "directives": directives, "tokens": tokens}


def record(stmt, stack, local, path):
    """Adds the name a namespace-level declaration gives, if it is file-local."""
    if not stmt:
        return
    inside_anon = "anon" in stack
    is_static = "static" in stmt[:4]
    if not (inside_anon or is_static):
        return
    if stmt[0] == "template":  # skip the template's parameter list
        depth, i = 0, 1
        while i < len(stmt):
            if stmt[i] == "<":
                depth += 1
            elif stmt[i] == ">":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        stmt = stmt[i + 1:]
    if stmt[:1] == ["using"] and "=" in stmt:  # an alias: repeating it unchanged is fine
        local.setdefault(stmt[1], set()).add(" ".join(stmt))
        return
    own = "declared in " + path
    if stmt[:1] in (["struct"], ["class"], ["union"], ["enum"]):
        names = [x for x in stmt[1:] if IDENT.fullmatch(x) and x not in KEYWORDS]
        if names:
            local.setdefault(names[0], set()).add(own)
        return
    # The declared name is the last identifier before the first "(", "=",
    # "[" or "{" (or the statement's end).
    last = None
    for x in stmt:
        if x in ("(", "=", "[", "{"):
            break
        if IDENT.fullmatch(x) and x not in KEYWORDS:
            last = x
    if last:
        local.setdefault(last, set()).add(own)


def clash(a, b):
    for name in a["local"].keys() & b["local"].keys():
        both = a["local"][name] | b["local"][name]
        if len(both) > 1 or any(x.startswith("declared in ") for x in both):
            return True
    if a["macros"] & b["tokens"] or b["macros"] & a["tokens"]:
        return True
    # A using-directive changes the lookups of every file after it.
    if a["directives"] != b["directives"]:
        return True
    return False


def main():
    size = int(sys.argv[1])
    files = sys.argv[2:]
    info = {f: scan(f) for f in files}
    batches = []  # lists of files
    for f in files:
        for b in batches:
            if len(b) < size and not any(clash(info[f], info[g]) for g in b):
                b.append(f)
                break
        else:
            batches.append([f])
    for n, b in enumerate(batches):
        for f in b:
            print(f"{n if len(b) > 1 else '-'} {f}")


if __name__ == "__main__":
    main()
