#!/usr/bin/env python3
"""Writes the strict decoder's field tables for the records of one .proto file.

  wire_tables.py --protoc PROTOC [--include DIR]... --proto-path DIR --proto FILE
                 --out FILE ROOT...

The daemon's records are built with the lite runtime, which carries no
descriptors, yet the decoder must know each field's number, name and wire
shape to refuse a known field sent with the wrong wire type. So the tables
are taken from protoc's own reading of the contract: protoc writes the
file's descriptor set, decodes it to text, and this script turns the records
that the ROOT records reach into `constexpr` tables of FieldSpec and Schema
(the decoder's own types), each nested record before its users. A field of a
type the decoder has no shape for (bytes, float, fixed32, packed numbers,
groups, maps, nested declarations) stops the build with its name: the
decoder learns the shape first, then the contract may use it.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# Field type -> the decoder's Shape.
SHAPES = {
    "TYPE_INT32": "Varint", "TYPE_INT64": "Varint", "TYPE_UINT32": "Varint",
    "TYPE_UINT64": "Varint", "TYPE_SINT32": "Varint", "TYPE_SINT64": "Varint",
    "TYPE_BOOL": "Varint", "TYPE_ENUM": "Varint",
    "TYPE_DOUBLE": "Fixed64", "TYPE_FIXED64": "Fixed64", "TYPE_SFIXED64": "Fixed64",
    "TYPE_STRING": "Text",
    "TYPE_MESSAGE": "Message",
}


class Refused(Exception):
    pass


def parse_text(text):
    """The text format protoc prints, as nested dicts of lists of values."""
    root = {}
    stack = [root]
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line:
            continue
        if line == "}":
            stack.pop()
            if not stack:
                raise Refused(f"descriptor text line {number}: unbalanced '}}'")
            continue
        if line.endswith("{"):
            child = {}
            stack[-1].setdefault(line[:-1].strip(), []).append(child)
            stack.append(child)
            continue
        key, colon, value = line.partition(":")
        if not colon:
            raise Refused(f"descriptor text line {number}: cannot read {line!r}")
        value = value.strip()
        if value.startswith('"'):
            value = value[1:-1]
        stack[-1].setdefault(key.strip(), []).append(value)
    if len(stack) != 1:
        raise Refused("descriptor text ends inside a message")
    return root


def one(node, key, default=None):
    values = node.get(key)
    return values[0] if values else default


def read_descriptors(args):
    with tempfile.TemporaryDirectory() as tmp:
        descriptor_set = os.path.join(tmp, "set.pb")
        subprocess.run([args.protoc, f"--proto_path={args.proto_path}",
                        f"--descriptor_set_out={descriptor_set}", args.proto], check=True)
        with open(descriptor_set, "rb") as f:
            decoded = subprocess.run(
                [args.protoc] + [f"--proto_path={d}" for d in args.include] +
                ["--decode=google.protobuf.FileDescriptorSet", "google/protobuf/descriptor.proto"],
                stdin=f, check=True, capture_output=True, text=True)
    files = parse_text(decoded.stdout).get("file", [])
    if len(files) != 1:
        raise Refused(f"expected one file in the descriptor set of {args.proto}, read {len(files)}")
    return files[0]


def records(proto):
    """Every record of the file by its full name (".package.Name")."""
    package = one(proto, "package", "")
    prefix = f".{package}." if package else "."
    out = {}
    for message in proto.get("message_type", []):
        name = one(message, "name")
        if message.get("nested_type") or message.get("enum_type"):
            raise Refused(f"{name}: declares nested types; the tables name top-level records only")
        out[prefix + name] = message
    return out


def field_spec(record, field, known):
    name = one(field, "name")
    where = f"{record}.{name}"
    kind = one(field, "type")
    shape = SHAPES.get(kind)
    if shape is None:
        raise Refused(f"{where}: the decoder has no shape for {kind}")
    repeated = one(field, "label") == "LABEL_REPEATED"
    packable = shape in ("Varint", "Fixed64")
    packed = one(one(field, "options", {}) or {}, "packed")
    if repeated and packable and packed != "false":
        raise Refused(f"{where}: repeated numbers travel packed, which the decoder does not read")
    nested = None
    if shape == "Message":
        nested = one(field, "type_name")
        if nested not in known:
            raise Refused(f"{where}: {nested} is not a record of this file")
    return int(one(field, "number")), shape, name, nested


def ordered(known, roots):
    """The records the roots reach, each after every record it nests."""
    done, out, path = set(), [], []

    def visit(full):
        if full in done:
            return
        if full in path:
            raise Refused(f"{' -> '.join(path + [full])}: a record that contains itself")
        path.append(full)
        message = known[full]
        record = one(message, "name")
        specs = [field_spec(record, f, known) for f in message.get("field", [])]
        for spec in specs:
            if spec[3]:
                visit(spec[3])
        path.pop()
        done.add(full)
        out.append((record, specs))

    for root in roots:
        full = next((k for k in known if k.rsplit(".", 1)[-1] == root), None)
        if full is None:
            raise Refused(f"{root}: no such record in the file")
        visit(full)
    return out


def render(proto_name, tables):
    lines = [f"// Generated from {proto_name} by cmake/wire_tables.py; edit the .proto, not this file.",
             ""]
    for record, specs in tables:
        lines.append(f"constexpr std::array<FieldSpec, {len(specs)}> k{record}Fields{{{{")
        for number, shape, name, nested in specs:
            target = f"&k{nested.rsplit('.', 1)[-1]}Schema" if nested else "nullptr"
            lines.append(f"    FieldSpec{{{number}, Shape::{shape}, \"{name}\", {target}}},")
        lines.append("}};")
        lines.append(f"constexpr Schema k{record}Schema{{\"{record}\", k{record}Fields}};")
        lines.append("")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--protoc", required=True)
    parser.add_argument("--include", action="append", default=[])
    parser.add_argument("--proto-path", required=True)
    parser.add_argument("--proto", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("roots", nargs="+")
    args = parser.parse_args()
    try:
        tables = ordered(records(read_descriptors(args)), args.roots)
    except Refused as why:
        print(f"wire_tables: {args.proto}: {why}", file=sys.stderr)
        return 1
    text = render(args.proto, tables)
    # Rewrite only a changed file, so an unchanged contract recompiles nothing.
    try:
        with open(args.out) as f:
            if f.read() == text:
                return 0
    except FileNotFoundError:
        pass
    with open(args.out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
