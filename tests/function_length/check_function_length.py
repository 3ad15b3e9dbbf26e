#!/usr/bin/env python3
"""Holds the functions of src/ to at most 80 lines each: it finds every function
body in the .cpp and .h files (free functions, member functions defined inside
their class, constructors with initializer lists, operators and lambdas, each
lambda on its own as well as inside its function) and names those longer than
that, counted from the line of the function's name (a lambda's captures) to that
of its closing brace.

A function that must stay whole (a hot loop the compiler must see in one piece)
goes into ALLOWED with its reason; an entry that matches no long function fails
the check too, so the list cannot outlive its functions.

Usage: check_function_length.py [SRC_DIR]   (default: the src/ beside tests/)
       check_function_length.py --self-test (shows what the check finds and what not)
"""
import os
import re
import sys
import tempfile

MAX_LINES = 80

# "folder/file: name" -> why the function stays longer than MAX_LINES.
ALLOWED = {
}

KEYWORDS_BEFORE_CONTROL = {"if", "for", "while", "switch", "catch", "constexpr"}
SPECIFIERS = {"const", "noexcept", "override", "final", "mutable", "volatile", "constexpr",
              "&"}
# What a trailing return type is made of.
TYPE_PUNCTUATION = {"::", "<", ">", "*", "&", ","}
ACCESS = {"public", "private", "protected"}
CLASS_KEYS = {"class", "struct", "union"}
PUNCTUATION = ("::", "->", "...")


class Token:
    __slots__ = ("text", "line")

    def __init__(self, text, line):
        self.text = text
        self.line = line


def tokens_of(source):
    """The tokens of C++ source, without comments, preprocessor lines, or the
    contents of string and character literals (a literal is one token, "")."""
    tokens = []
    i, line, n = 0, 1, len(source)
    at_line_start = True
    while i < n:
        c = source[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "#" and at_line_start:
            # A directive runs to the end of its line and through its continuations.
            while i < n and source[i] != "\n":
                if source[i] == "\\" and i + 1 < n and source[i + 1] == "\n":
                    line += 1
                    i += 1
                i += 1
            continue
        at_line_start = False
        if source.startswith("//", i):
            while i < n and source[i] != "\n":
                i += 1
            continue
        if source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += source.count("\n", i, end)
            i = end
            continue
        raw = re.match(r'(?:u8|[uUL])?R"([^(\s]*)\(', source[i:i + 24])
        if raw:
            end = source.find(")" + raw.group(1) + '"', i + raw.end())
            end = n if end < 0 else end + len(raw.group(1)) + 2
            tokens.append(Token('""', line))
            line += source.count("\n", i, end)
            i = end
            continue
        if c in "\"'":
            j = i + 1
            while j < n and source[j] != c and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            tokens.append(Token('""', line))
            i = j + 1
            continue
        word = re.match(r"[A-Za-z_][A-Za-z0-9_]*", source[i:i + 256])
        if word:
            tokens.append(Token(word.group(0), line))
            i += word.end()
            continue
        number = re.match(r"\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.'])*", source[i:i + 64])
        if number:
            tokens.append(Token(number.group(0), line))
            i += number.end()
            continue
        for p in PUNCTUATION:
            if source.startswith(p, i):
                tokens.append(Token(p, line))
                i += len(p)
                break
        else:
            tokens.append(Token(c, line))
            i += 1
    return tokens


def matching_open(tokens, close_at, opening, closing):
    """The index of the bracket that the one at close_at closes; -1 if none."""
    depth = 0
    for k in range(close_at, -1, -1):
        if tokens[k].text == closing:
            depth += 1
        elif tokens[k].text == opening:
            depth -= 1
            if depth == 0:
                return k
    return -1


def is_word(text):
    return re.match(r"[A-Za-z_0-9]", text) is not None


def qualified_name(tokens, k):
    """The (possibly qualified) name ending at tokens[k], and the index before it."""
    parts = []
    while k >= 0:
        if tokens[k].text == ">":
            start = matching_open(tokens, k, "<", ">")
            if start < 0:
                break
            parts.insert(0, "".join(t.text for t in tokens[start:k + 1]))
            k = start - 1
        if k < 0 or not is_word(tokens[k].text):
            break
        parts.insert(0, tokens[k].text)
        k -= 1
        if k >= 0 and tokens[k].text == "~":
            parts.insert(0, "~")
            k -= 1
        if k >= 0 and tokens[k].text == "::":
            parts.insert(0, "::")
            k -= 1
            continue
        break
    return "".join(parts), k


def operator_name(tokens, paren):
    """The name of the operator whose parameter list opens at paren, or None."""
    if paren >= 3 and [t.text for t in tokens[paren - 3:paren]] == ["operator", "(", ")"]:
        k = paren - 3
        if k >= 2 and tokens[k - 1].text == "::":
            return qualified_name(tokens, k - 2)[0] + "::operator()"
        return "operator()"
    for k in range(paren - 1, max(paren - 24, -1), -1):
        text = tokens[k].text
        if text == "operator":
            spelled = "operator" + "".join(t.text for t in tokens[k + 1:paren])
            if is_word(tokens[k + 1].text):
                spelled = "operator " + spelled[len("operator"):]  # a conversion
            if k >= 2 and tokens[k - 1].text == "::":
                return qualified_name(tokens, k - 2)[0] + "::" + spelled
            return spelled
        if text in (";", "{", "}", "(", ")"):
            return None
    return None


def opener_if_call_of(tokens, k, keyword):
    """The index of the "(" that the ")" at k closes when keyword comes before it."""
    if tokens[k].text != ")":
        return None
    start = matching_open(tokens, k, "(", ")")
    return start if start > 0 and tokens[start - 1].text == keyword else None


def trailing_return_arrow(tokens, k):
    """The index of the "->" of a trailing return type ending at k, or None."""
    j = k
    while j >= 0:
        if is_word(tokens[j].text) or tokens[j].text in TYPE_PUNCTUATION:
            j -= 1
        elif opener_if_call_of(tokens, j, "decltype") is not None:
            j = opener_if_call_of(tokens, j, "decltype") - 2
        else:
            break
    if 0 < j < k and tokens[j].text == "->" and \
            (tokens[j - 1].text == ")" or tokens[j - 1].text in SPECIFIERS):
        return j
    return None


def skip_trailing(tokens, k):
    """Back from the token before a "{" over what may follow a parameter list:
    specifiers, noexcept(...), a trailing return type."""
    while k >= 0:
        if tokens[k].text in SPECIFIERS:
            k -= 1
        elif opener_if_call_of(tokens, k, "noexcept") is not None:
            k = opener_if_call_of(tokens, k, "noexcept") - 2
        elif trailing_return_arrow(tokens, k) is not None:
            k = trailing_return_arrow(tokens, k) - 1
        else:
            return k
    return k


def function_opened_by(tokens, brace, closed_groups):
    """What the "{" at tokens[brace] opens when it is a function body: ("function",
    name, first) or ("lambda", None, first), where tokens[first] is the "(" of its
    parameters or the "[" of its captures, whose line the length counts from; None
    for anything else."""
    k = skip_trailing(tokens, brace - 1)
    if k < 0:
        return None
    if tokens[k].text == "]":
        if k >= 1 and tokens[k - 1].text == "]":
            return None  # an attribute
        return ("lambda", None, matching_open(tokens, k, "[", "]"))
    while k >= 0 and tokens[k].text in (")", "}"):
        # A parameter list, or the last item of a constructor's initializer list.
        if tokens[k].text == ")":
            start = matching_open(tokens, k, "(", ")")
        else:
            start = closed_groups.get(k, -1)
        before = start - 1
        if start < 0 or before < 0:
            return None
        if tokens[k].text == ")":
            operator = operator_name(tokens, start)
            if operator:
                return ("function", operator, start)
            if tokens[before].text == "]":
                return ("lambda", None, matching_open(tokens, before, "[", "]"))
            if tokens[before].text in KEYWORDS_BEFORE_CONTROL:
                return None
        name, before_name = qualified_name(tokens, before)
        if not name:
            return None
        joint = tokens[before_name].text if before_name >= 0 else ""
        if joint == ",":
            k = before_name - 1
            continue
        if joint == ":" and before_name >= 1:
            ahead = skip_trailing(tokens, before_name - 1)
            if tokens[ahead].text == ")":
                k = ahead  # an initializer list's first item; the parameters are next
                continue
            if tokens[ahead].text in ACCESS and tokens[k].text == ")":
                return ("function", name, start)
            return None
        return ("function", name, start) if tokens[k].text == ")" else None
    return None


def class_opened_by(tokens, brace):
    """The name of the class, struct or union that the "{" at tokens[brace] opens
    ("" for one without a name), or None when it opens none."""
    k = brace - 1
    while k >= 0 and tokens[k].text not in (";", "{", "}"):
        k -= 1
    depth = 0
    for j in range(k + 1, brace):
        text = tokens[j].text
        depth += 1 if text == "<" else -1 if text == ">" else 0
        if depth == 0 and text in CLASS_KEYS and (j == 0 or tokens[j - 1].text != "enum"):
            following = tokens[j + 1].text if j + 1 < brace else ""
            return following if is_word(following) else ""
    return None


def long_functions(source):
    """(line, name, lines) of each function body in source longer than MAX_LINES."""
    tokens = tokens_of(source)
    stack = []  # (kind, name, index of its "{", index its length counts from)
    closed_groups = {}  # index of a "}" -> index of its "{"
    found = []
    for index, token in enumerate(tokens):
        if token.text == "{":
            opened = function_opened_by(tokens, index, closed_groups)
            if opened is None:
                class_name = class_opened_by(tokens, index)
                stack.append(("block", None, index, index) if class_name is None else
                             ("class", class_name, index, index))
                continue
            kind, name, first = opened
            if kind == "lambda":
                enclosing = [n for k, n, _, _ in stack if k == "function"]
                name = "lambda in " + (enclosing[-1] if enclosing else "namespace scope")
            else:
                classes = [n for k, n, _, _ in stack if k == "class" and n]
                declarator = name.split("operator")[0]
                if classes and "::" not in declarator:
                    name = "::".join(classes) + "::" + name
            stack.append((kind, name, index, first))
        elif token.text == "}" and stack:
            kind, name, brace, first = stack.pop()
            closed_groups[index] = brace
            lines = token.line - tokens[first].line + 1
            if kind in ("function", "lambda") and lines > MAX_LINES:
                found.append((tokens[first].line, name, lines))
    return found


def check(src, allowed):
    """The findings against the rule, as lines to print."""
    findings = []
    matched = set()
    for root, _, files in sorted(os.walk(src)):
        for file_name in sorted(files):
            if not file_name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(root, file_name)
            shown = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, encoding="utf-8") as f:
                source = f.read()
            for line, name, lines in long_functions(source):
                key = "%s: %s" % (shown, name)
                if key in allowed:
                    matched.add(key)
                    continue
                findings.append("%s:%d: %s is %d lines long (at most %d)" %
                                (shown, line, name, lines, MAX_LINES))
    for key in sorted(set(allowed) - matched):
        findings.append("%s: allowed to be long, but no such long function is left" % key)
    return findings


def body(lines):
    """A body of that many lines, braces included."""
    return "{\n" + "".join("    step(%d);\n" % i for i in range(lines - 2)) + "}"


# (file, source, findings): each a case of the self-test, with what it must report.
SELF_TEST_CASES = [
    ("free.cpp", "int free_function(int a) " + body(81) + "\nint fits(int a) " + body(80),
     ["free.cpp:1: free_function is 81 lines long (at most 80)"]),
    ("trailing.cpp", "template <class T>\nauto trailing(T a)\n    noexcept(sizeof(T) == 4)"
     " -> decltype(a + 1) " + body(81),
     ["trailing.cpp:2: trailing is 82 lines long (at most 80)"]),
    ("member.h", "#pragma once\nclass Holder {\npublic:\n    int member() const " + body(81) +
     "\n    struct Inner {\n        void inner(int) noexcept " + body(81) + "\n    };\n};",
     ["member.h:4: Holder::member is 81 lines long (at most 80)",
      "member.h:86: Holder::Inner::inner is 81 lines long (at most 80)"]),
    ("constructor.cpp", "Widget::Widget(int a)\n    : Base<int>(a), count_{a}, name_(\"x\") " +
     body(81) + "\nclass Gadget {\n public:\n    Gadget() : size_(0) " + body(81) +
     "\n    int size_;\n};",
     ["constructor.cpp:1: Widget::Widget is 82 lines long (at most 80)",
      "constructor.cpp:85: Gadget::Gadget is 81 lines long (at most 80)"]),
    ("operators.h", "struct Box {\n    operator std::vector<int>() const " + body(81) +
     "\n    bool operator==(const Box&) const " + body(81) + "\n};\n"
     "int ns::Widget::operator()(int a) const " + body(81),
     ["operators.h:2: Box::operator std::vector<int> is 81 lines long (at most 80)",
      "operators.h:83: Box::operator== is 81 lines long (at most 80)",
      "operators.h:165: ns::Widget::operator() is 81 lines long (at most 80)"]),
    ("lambdas.cpp", "const auto at_scope = [](int a) -> int " + body(81) + ";\n"
     "void outer() {\n    auto f = [&x](int y) mutable " + body(81) +
     ";\n    run([&] " + body(81) + ");\n}",
     ["lambdas.cpp:1: lambda in namespace scope is 81 lines long (at most 80)",
      "lambdas.cpp:82: outer is 164 lines long (at most 80)",
      "lambdas.cpp:83: lambda in outer is 81 lines long (at most 80)",
      "lambdas.cpp:164: lambda in outer is 81 lines long (at most 80)"]),
    # Long, but no function: a namespace, a class of short members, tables, an enum,
    # a short function whose literals and comments hold braces, before a long one.
    ("not_functions.cpp", "namespace outer {\nclass Many {\n" +
     "".join("    int get%d() const { return %d; }\n" % (i, i) for i in range(90)) +
     "};\nconstexpr int table[] = " + body(90) + ";\n"
     "const Pair pairs[] = {\n" + "".join("    {%d, %d},\n" % (i, i) for i in range(90)) +
     "};\nenum class Kind : int " + body(90) + ";\n"
     "#define OPEN {\nint braces() {\n    const char* a = \"{{\\\"{\";\n"
     "    char b = '{'; // {\n    /* { */ const char* c = R\"x(\"{\")x\";\n"
     "    return 1'000;\n}\nint after_braces(int a)\n#if defined(X)\n#endif\n" + body(81) +
     "\n}  // namespace outer",
     ["not_functions.cpp:373: after_braces is 84 lines long (at most 80)"]),
    # A long loop inside an allowed function is neither reported nor counted alone.
    ("allowed.cpp", "void hot_loop() {\n    for (;;) " + body(81) + "\n}", []),
]
SELF_TEST_ALLOWED = {"allowed.cpp: hot_loop": "a loop the compiler must see whole",
                     "allowed.cpp: gone": "an entry that matches nothing"}


def self_test():
    expected = [line for _, _, findings in SELF_TEST_CASES for line in findings]
    expected.append("allowed.cpp: gone: allowed to be long, but no such long function is left")
    with tempfile.TemporaryDirectory() as src:
        for name, source, _ in SELF_TEST_CASES:
            with open(os.path.join(src, name), "w", encoding="utf-8") as f:
                f.write(source + "\n")
        found = check(src, SELF_TEST_ALLOWED)
    if sorted(found) != sorted(expected):
        print("self-test: expected")
        print("\n".join(expected))
        print("got")
        print("\n".join(found))
        return 1
    print("self-test: long functions, members, constructors, operators and lambdas are "
          "found; long tables, classes, literals and allowed loops are not")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..",
                                                     "src")
    findings = check(src, ALLOWED)
    for line in findings:
        print(line)
    if findings:
        print("%d finding(s): split the function, or allow it with its reason" % len(findings))
        return 1
    print("every function of %s is at most %d lines long, or allowed with its reason" %
          (os.path.normpath(src), MAX_LINES))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
