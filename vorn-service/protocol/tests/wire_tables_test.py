"""The wire tables' generator (cmake/wire_tables.py) on small .proto files:
what it writes for the shapes the strict decoder reads, and the build it
stops, naming the field, for a shape the decoder cannot read.

  wire_tables_test.py PROTOC [INCLUDE_DIR]...
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "..", "..", "cmake", "wire_tables.py")
PROTOC = sys.argv[1] if len(sys.argv) > 1 else "protoc"
INCLUDES = sys.argv[2:]

HEADER = 'syntax = "proto3";\npackage fixture.v1;\noption optimize_for = LITE_RUNTIME;\n'


def generate(body, *roots):
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "fixture.proto"), "w") as f:
            f.write(HEADER + body)
        out = os.path.join(tmp, "tables.inc")
        command = [sys.executable, GENERATOR, "--protoc", PROTOC]
        for include in INCLUDES:
            command += ["--include", include]
        command += ["--proto-path", tmp, "--proto", "fixture.proto", "--out", out, *roots]
        run = subprocess.run(command, capture_output=True, text=True)
        if run.returncode != 0:
            return run.returncode, None, run.stderr
        with open(out) as f:
            return run.returncode, f.read(), run.stderr


class Generated(unittest.TestCase):
    def test_every_readable_shape_and_nested_records_first(self):
        rc, text, err = generate("""
message Outer {
  uint32 a = 1; sint64 b = 2; bool c = 3; Kind d = 4;
  double e = 5; sfixed64 f = 6;
  string g = 7; repeated string h = 8; repeated Inner i = 20;
  repeated uint64 j = 9 [packed = false];
}
message Inner { string x = 1; }
message Unreached { bytes y = 1; }
enum Kind { KIND_NONE = 0; }
""", "Outer")
        self.assertEqual(rc, 0, err)
        self.assertEqual(text, """\
// Generated from fixture.proto by cmake/wire_tables.py; edit the .proto, not this file.

constexpr std::array<FieldSpec, 1> kInnerFields{{
    FieldSpec{1, Shape::Text, "x", nullptr},
}};
constexpr Schema kInnerSchema{"Inner", kInnerFields};

constexpr std::array<FieldSpec, 10> kOuterFields{{
    FieldSpec{1, Shape::Varint, "a", nullptr},
    FieldSpec{2, Shape::Varint, "b", nullptr},
    FieldSpec{3, Shape::Varint, "c", nullptr},
    FieldSpec{4, Shape::Varint, "d", nullptr},
    FieldSpec{5, Shape::Fixed64, "e", nullptr},
    FieldSpec{6, Shape::Fixed64, "f", nullptr},
    FieldSpec{7, Shape::Text, "g", nullptr},
    FieldSpec{8, Shape::Text, "h", nullptr},
    FieldSpec{20, Shape::Message, "i", &kInnerSchema},
    FieldSpec{9, Shape::Varint, "j", nullptr},
}};
constexpr Schema kOuterSchema{"Outer", kOuterFields};
""")

    def test_a_shape_the_decoder_cannot_read_stops_the_build_naming_the_field(self):
        cases = [
            ("message R { bytes blob = 1; }", "R.blob: the decoder has no shape for TYPE_BYTES"),
            ("message R { float ratio = 1; }", "R.ratio: the decoder has no shape for TYPE_FLOAT"),
            ("message R { fixed32 n = 1; }", "R.n: the decoder has no shape for TYPE_FIXED32"),
            ("message R { repeated uint64 ids = 1; }",
             "R.ids: repeated numbers travel packed, which the decoder does not read"),
            ("message R { map<string, string> labels = 1; }",
             "R: declares nested types; the tables name top-level records only"),
            ("message R { message N { string s = 1; } N n = 1; }",
             "R: declares nested types; the tables name top-level records only"),
            ("message R { S s = 1; }\nmessage S { R r = 1; }",
             ".fixture.v1.R -> .fixture.v1.S -> .fixture.v1.R: a record that contains itself"),
        ]
        for body, said in cases:
            with self.subTest(body=body):
                rc, _, err = generate(body, "R")
                self.assertEqual(rc, 1)
                self.assertIn(f"wire_tables: fixture.proto: {said}", err)

    def test_a_root_the_file_lacks_stops_the_build(self):
        rc, _, err = generate("message R { string s = 1; }", "Missing")
        self.assertEqual(rc, 1)
        self.assertIn("Missing: no such record in the file", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
