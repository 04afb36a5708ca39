#!/usr/bin/python3
"""Checks an NTX index against its table, independently of the programs.

    ntx_check.py TABLE.DBF INDEX.NTX
    ntx_check.py DIRECTORY INDEX        (an index of the catalogue, by name)
    ntx_check.py --catalogue DIRECTORY  (all nineteen indexes of the catalogue)

Reads the table's records itself, evaluates the index's key expression (as
stored in the index header) on every record, deleted ones included, walks the
index's B-tree and checks its structure, that it lists every record exactly
once with the right key, and that it is in order: keys as unsigned bytes,
equal keys by record number. Exit 0 when all holds, 1 with a message.

Key expressions understood: field names, "a+b", upper(), substr(s, start[,
count]), descend() of characters or numbers, numeric fields (the zero-filled
text key, negative values mapped byte by byte to 92 - c), dates and logicals.
"""

import decimal
import os
import re
import struct
import sys

PAGE = 1024


class CheckError(Exception):
    pass


# ---------------------------------------------------------------------------
# Table

def read_table(path):
    with open(path, "rb") as f:
        return parse_table(f.read(), path)


def parse_table(data, path):
    """(fields, records) of a table's bytes; `path` names it in errors."""
    if len(data) < 32:
        raise CheckError("%s: shorter than a table header" % path)
    count, header_len, record_len = struct.unpack_from("<IHH", data, 4)
    fields = []
    at = 32
    offset = 1  # after the deletion flag
    while at < header_len and data[at] != 0x0D:
        desc = data[at:at + 32]
        name = desc[:11].split(b"\0", 1)[0].decode("ascii").strip().upper()
        kind = chr(desc[11])
        length, decimals = desc[16], desc[17]
        fields.append((name, kind, offset, length, decimals))
        offset += length
        at += 32
    if offset != record_len:
        raise CheckError("%s: field lengths add to %d, record length is %d" % (path, offset, record_len))
    records = []
    for k in range(count):
        start = header_len + k * record_len
        rec = data[start:start + record_len]
        if len(rec) != record_len:
            raise CheckError("%s: record %d is cut short" % (path, k + 1))
        records.append(rec)
    return fields, records


# ---------------------------------------------------------------------------
# Key expressions

TOKEN = re.compile(r"\s*(?:(\d+(?:\.\d+)?)|([A-Za-z_][A-Za-z0-9_]*)|\"([^\"]*)\"|'([^']*)'|(.))")


def tokenize(text):
    tokens = []
    pos = 0
    text = text.rstrip()
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if m is None:
            break
        pos = m.end()
        number, name, dq, sq, op = m.groups()
        if number is not None:
            tokens.append(("num", number))
        elif name is not None:
            tokens.append(("name", name.lower()))
        elif dq is not None or sq is not None:
            tokens.append(("str", dq if dq is not None else sq))
        elif op.strip():
            tokens.append(("op", op))
    return tokens


class Num:
    """A numeric value with the width and decimals of the field it came from."""

    def __init__(self, value, width, decimals):
        self.value, self.width, self.decimals = value, width, decimals


class Parser:
    def __init__(self, text, fields):
        self.tokens = tokenize(text)
        self.at = 0
        self.fields = {f[0].lower(): f for f in fields}
        self.text = text

    def peek(self):
        return self.tokens[self.at] if self.at < len(self.tokens) else (None, None)

    def take(self, kind=None, value=None):
        tok = self.peek()
        if tok[0] is None or (kind and tok[0] != kind) or (value and tok[1] != value):
            raise CheckError("key expression %r: unexpected %r" % (self.text, tok[1]))
        self.at += 1
        return tok

    # Each parse_* returns a function of the record giving a value.
    def parse(self):
        e = self.parse_sum()
        if self.at != len(self.tokens):
            raise CheckError("key expression %r: trailing %r" % (self.text, self.peek()[1]))
        return e

    def parse_sum(self):
        left = self.parse_term()
        while self.peek() in (("op", "+"), ("op", "-")):
            op = self.take()[1]
            right = self.parse_term()
            left = combine(left, right, op)
        return left

    def parse_term(self):
        kind, value = self.peek()
        if kind == "num":
            self.take()
            d = decimal.Decimal(value)
            return lambda rec, d=d: Num(d, len(value), 0)
        if kind == "str":
            self.take()
            b = value.encode("latin-1")
            return lambda rec: b
        if (kind, value) == ("op", "("):
            self.take()
            e = self.parse_sum()
            self.take("op", ")")
            return e
        if kind == "name":
            self.take()
            if self.peek() == ("op", "("):
                self.take()
                args = []
                if self.peek() != ("op", ")"):
                    args.append(self.parse_sum())
                    while self.peek() == ("op", ","):
                        self.take()
                        args.append(self.parse_sum())
                self.take("op", ")")
                return function(value, args, self.text)
            if value not in self.fields:
                raise CheckError("key expression %r: no field %s" % (self.text, value.upper()))
            return field_reader(self.fields[value])
        raise CheckError("key expression %r: unexpected %r" % (self.text, value))


def field_reader(field):
    name, kind, offset, length, decimals = field
    if kind == "N":
        def read(rec):
            text = rec[offset:offset + length].decode("latin-1").strip()
            try:
                value = decimal.Decimal(text) if text else decimal.Decimal(0)
            except decimal.InvalidOperation:
                value = decimal.Decimal(0)
            return Num(value, length, decimals)
        return read
    if kind == "L":
        return lambda rec: b"T" if rec[offset:offset + 1] in (b"T", b"t", b"Y", b"y") else b"F"
    return lambda rec: bytes(rec[offset:offset + length])


def combine(left, right, op):
    def run(rec):
        a, b = left(rec), right(rec)
        if isinstance(a, Num) and isinstance(b, Num):
            v = a.value + b.value if op == "+" else a.value - b.value
            return Num(v, max(a.width, b.width), max(a.decimals, b.decimals))
        if isinstance(a, bytes) and isinstance(b, bytes) and op == "+":
            return a + b
        raise CheckError("type mismatch in key expression")
    return run


def function(name, args, text):
    def arg(rec, i):
        return args[i](rec)

    if name == "upper" and len(args) == 1:
        return lambda rec: bytes(c - 32 if 0x61 <= c <= 0x7A else c for c in arg(rec, 0))
    if name == "substr" and len(args) in (2, 3):
        def substr(rec):
            s = arg(rec, 0)
            start = int(arg(rec, 1).value)
            count = int(arg(rec, 2).value) if len(args) == 3 else len(s)
            start = max(start, 1)
            return s[start - 1:start - 1 + count]
        return substr
    if name == "descend" and len(args) == 1:
        def descend(rec):
            v = arg(rec, 0)
            if isinstance(v, Num):
                return Num(-v.value, v.width, v.decimals)
            return bytes((256 - c) % 256 for c in v)
        return descend
    raise CheckError("key expression %r: unknown function %s" % (text, name))


def numeric_key(num):
    q = decimal.Decimal(1).scaleb(-num.decimals)
    value = num.value.quantize(q, rounding=decimal.ROUND_HALF_UP)
    negative = value < 0
    text = "%.*f" % (num.decimals, abs(value))
    text = text.rjust(num.width, "0")
    if len(text) > num.width:
        raise CheckError("numeric value %s does not fit width %d" % (value, num.width))
    b = text.encode("ascii")
    if negative:
        b = bytes(92 - c for c in b)
    return b


def record_key(expr, rec):
    v = expr(rec)
    if isinstance(v, Num):
        return numeric_key(v)
    return v


# ---------------------------------------------------------------------------
# Index

def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def read_index(path):
    with open(path, "rb") as f:
        return parse_index(f.read(), path)


def parse_index(data, path):
    """(expression, key size, key decimals, entries in tree order) of an
    index's bytes, its structure checked; `path` names it in errors."""
    if len(data) < 2 or u16(data, 0) != 6:
        raise CheckError("%s: signature is not 6" % path)
    if len(data) < 2 * PAGE or len(data) % PAGE != 0:
        raise CheckError("%s: length %d is not 1024 * (1 + pages)" % (path, len(data)))
    root, free = u32(data, 4), u32(data, 8)
    item, key_size, key_decimals, m = u16(data, 12), u16(data, 14), u16(data, 16), u16(data, 18)
    expression = data[22:278].split(b"\0", 1)[0].decode("latin-1")
    if not 1 <= key_size <= 256 or item != key_size + 8:
        raise CheckError("%s: key size %d, item size %d" % (path, key_size, item))
    if m < 1 or 2 + 2 * (m + 1) + (m + 1) * item > PAGE:
        raise CheckError("%s: %d items per page do not fit a page" % (path, m))
    pages = len(data) // PAGE
    used = {0}
    entries = []
    leaf_depth = [None]

    def page_at(off, what):
        if off == 0 or off % PAGE or off // PAGE >= pages:
            raise CheckError("%s: %s offset %d is not a page of the file" % (path, what, off))
        if off in used:
            raise CheckError("%s: page %d reached twice" % (path, off))
        used.add(off)

    # Explicit stack, so a deep or looping file cannot exhaust recursion.
    page_at(root, "root")
    stack = [(root, 0, 0, None)]  # page, depth, next table entry, slots
    while stack:
        off, depth, j, slots = stack.pop()
        if slots is None:
            n = u16(data, off)
            if n > m:
                raise CheckError("%s: page %d holds %d keys, more than %d" % (path, off, n, m))
            if n == 0 and off != root:
                raise CheckError("%s: page %d is empty" % (path, off))
            slots = []
            for k in range(n + 1):
                s = u16(data, off + 2 + 2 * k)
                if s < 2 + 2 * (m + 1) or s + item > PAGE:
                    raise CheckError("%s: page %d slot offset %d outside the slots" % (path, off, s))
                slots.append(off + s)
            children = [u32(data, s) for s in slots]
            leaf = all(c == 0 for c in children)
            if not leaf and not all(children):
                raise CheckError("%s: page %d mixes leaf and child pointers" % (path, off))
            if u32(data, slots[n] + 4) != 0:
                raise CheckError("%s: page %d: the entry after the last key has a record number" % (path, off))
            if leaf:
                if leaf_depth[0] is None:
                    leaf_depth[0] = depth
                elif leaf_depth[0] != depth:
                    raise CheckError("%s: leaves at depths %d and %d" % (path, leaf_depth[0], depth))
                for s in slots[:n]:
                    entries.append((data[s + 8:s + 8 + key_size], u32(data, s + 4)))
                continue
        n = len(slots) - 1
        if 0 < j <= n:  # back from child j-1: key j-1 comes next
            s = slots[j - 1]
            entries.append((data[s + 8:s + 8 + key_size], u32(data, s + 4)))
        if j <= n:
            stack.append((off, depth, j + 1, slots))
            child = u32(data, slots[j])
            page_at(child, "child")
            if depth + 1 > 64:
                raise CheckError("%s: tree deeper than 64 pages" % path)
            stack.append((child, depth + 1, 0, None))

    seen_free = 0
    while free:
        page_at(free, "free page")
        free = u32(data, free)
        seen_free += 1
    if len(used) != pages:
        raise CheckError("%s: %d pages belong to neither the tree nor the free list" % (path, pages - len(used)))
    return expression, key_size, key_decimals, entries


def check(table_path, index_path, catalogue_expression=None):
    with open(table_path, "rb") as f:
        table = f.read()
    with open(index_path, "rb") as f:
        index = f.read()
    return check_data(table, index, catalogue_expression, table_path, index_path)


def check_data(table, index, catalogue_expression=None, table_path="table", index_path="index"):
    """check() on the bytes of a table and an index."""
    expression, key_size, key_decimals, entries = parse_index(index, index_path)
    fields, records = parse_table(table, table_path)
    if catalogue_expression is not None and expression != catalogue_expression:
        raise CheckError("%s: key expression %r, the catalogue says %r" % (
            index_path, expression, catalogue_expression))
    expr = Parser(expression, fields).parse()
    for i in range(1, len(entries)):
        if entries[i - 1] >= entries[i]:
            raise CheckError("%s: out of order at entry %d: %r/%d then %r/%d" % (
                index_path, i, entries[i - 1][0], entries[i - 1][1], entries[i][0], entries[i][1]))
    expected = []
    for number, rec in enumerate(records, 1):
        key = record_key(expr, rec)
        if len(key) != key_size:
            raise CheckError("%s: key %r of record %d is %d bytes, the index says %d" % (
                index_path, key, number, len(key), key_size))
        expected.append((key, number))
    expected.sort()
    if entries != expected:
        listed = {r for _, r in entries}
        missing = [r for _, r in expected if r not in listed]
        if len(entries) != len(expected) or missing:
            raise CheckError("%s: lists %d entries for %d records%s" % (
                index_path, len(entries), len(expected),
                ", missing record %d" % missing[0] if missing else ""))
        for got, want in zip(entries, expected):
            if got != want:
                raise CheckError("%s: entry %r/%d, expected %r/%d" % (
                    index_path, got[0], got[1], want[0], want[1]))
    return len(entries)


# Index name -> (table, key expression), in the order the reindex builds them.
CATALOGUE = [
    ("VOLEXCES", "VOLEXCES", "vol_xs"),
    ("OUTMSG", "OUTMSG", "msgnum"),
    ("WEIGHTS", "WEIGHTS", "gvweight"),
    ("CAPACITY", "WEIGHTS", "ccweight"),
    ("VALUE", "VALUE", "vehvalue"),
    ("PREFIX", "POSTCODE", "prefix+suffix"),
    ("JOB", "JOB", "job_num"),
    ("VEHICLE", "VEHICLE", "veh_num"),
    ("CONV", "CONV", "dvlc_code"),
    ("ZEPMSG", "ZEPMSG", "msgno"),
    ("ZEPCTRL", "ZEPCTRL", "cvcoy"),
    ("ZEPALPHA", "ZEPCTRL", "cvname"),
    ("VEHDESC", "VEHDESC", "manufact+model+desc"),
    ("REGYEAR", "REGYEAR", "regno+descend(year)"),
    ("PROSPECT", "PROSPECT", "descend(pros_no)+pros_type"),
    ("PROS_NO", "PROSPECT", "pros_no"),
    ("PROSNAME", "PROSPECT", "pros_type+upper(substr(pros_det,228,12))+descend(pros_no)"),
    ("PROSCOMP", "PROSPECT", "pros_type+upper(substr(pros_det,3,30))+descend(pros_no)"),
    ("ZEPHELP", "ZEPHELP", "helpfield"),
]


def find_file(directory, name):
    """The file of that name in the directory, in any case."""
    for entry in os.listdir(directory):
        if entry.upper() == name.upper():
            return os.path.join(directory, entry)
    raise CheckError("%s: no file %s" % (directory, name))


def check_catalogue_index(directory, index):
    for name, table, expression in CATALOGUE:
        if name == index.upper():
            return check(find_file(directory, table + ".DBF"), find_file(directory, name + ".NTX"), expression)
    raise CheckError("%s is not an index of the catalogue" % index)


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "--catalogue":
            for name, _, _ in CATALOGUE:
                n = check_catalogue_index(argv[2], name)
                print("%s.NTX: %d entries in order, every record once" % (name, n))
        elif len(argv) == 3 and os.path.isdir(argv[1]):
            n = check_catalogue_index(argv[1], argv[2])
            print("%s.NTX: %d entries in order, every record once" % (argv[2].upper(), n))
        elif len(argv) == 3:
            n = check(argv[1], argv[2])
            print("%s: %d entries in order, every record once" % (argv[2], n))
        else:
            sys.stderr.write("usage: ntx_check.py TABLE.DBF INDEX.NTX | DIRECTORY INDEX | --catalogue DIRECTORY\n")
            return 1
    except (CheckError, OSError) as e:
        sys.stderr.write("ntx_check: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
