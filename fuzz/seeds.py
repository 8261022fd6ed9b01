#!/usr/bin/env python3
"""Writes the raw seed inputs of every fuzz target into OUT/<name>/.

scripts/fuzz.sh --reseed merges them into the committed corpus
(fuzz/corpus/<name>/), keeping only inputs that add coverage. Sources: the
vendored test data in third_party/ (JSON parsing files for the feed, URL
conformance inputs for the URL parser; JSON_TEST_PARSING_DIR and
URL_TEST_DATA point at other copies) and the hand-made inputs below.
"""
import hashlib
import io
import json
import os
import struct
import sys
import zipfile
import zlib

THIRD_PARTY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "third_party")
JSON_TEST_PARSING_DIR = (os.environ.get("JSON_TEST_PARSING_DIR")
                         or os.path.join(THIRD_PARTY, "json-test-suite", "test_parsing"))
URL_TEST_DATA = (os.environ.get("URL_TEST_DATA")
                 or os.path.join(THIRD_PARTY, "wpt-url", "urltestdata.json"))

FEEDS = [
    b'{"Assets":[]}',
    b'{}',
    b'{"Assets":[{"PackageId":"lumivale","Version":"1.2.3","Type":"Full",'
    b'"FileName":"lumivale-1.2.3-full.nupkg","SHA1":"da39a3ee5e6b4b0d3255bfef95601890afd80709",'
    b'"SHA256":"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",'
    b'"Size":1024,"NotesMarkdown":"# New","NotesHtml":"<h1>New</h1>"},'
    b'{"packageid":"lumivale","version":"1.2.3-beta.1","type":"delta",'
    b'"filename":"lumivale-1.2.3-beta.1-delta.nupkg","size":18446744073709551615}]}',
    '{"ASSETS":[{"\u017fize":1,"S\u0130ZE":2,"Size":3,"size":4}]}'.encode(),
    b'{"Assets":[{"Size":-1}]}',
    b'{"Assets":[{"Size":1.5}]}',
    b'{"Assets":[{"Version":null}]}',
    b'{"Assets":{"x":1}}',
    b'{"Assets":[{"PackageId":"a","PackageId":"b","Other":[1,{"k":"v"}]}]}',
    b'{"Assets":[{"Notes\\u004darkdown":"\\ud83d\\ude00\\n\\t\\"\\\\"}]}',
]

VERSIONS = [
    "0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
    "1.0.0-x.7.z.92", "1.0.0-alpha+001", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
    "1.0.0+21AF26D3----117B344092BD", "18446744073709551615.0.0", "18446744073709551616.0.0",
    "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "v1.2.3", "1.2", "1.2.3.4",
    " 1.2.3", "1.2.3-a_b", "1.2.3-\u00e9".encode("utf-8").decode("latin-1"), "1.2.3+0.01",
]


CONTENT_LENGTHS = [
    "0", "1024", " 42 ", "+5", "\t7\t", "00012", "18446744073709551615",
    "18446744073709551616", "99999999999999999999", "-1", "1,2", "1 2", "0x10", "", " ", "+",
    "++1", "1.0", "\u00b9",
]

MANIFEST = (
    '<?xml version="1.0" encoding="utf-8"?>\n'
    '<package xmlns="http://schemas.microsoft.com/packaging/2010/07/nuspec.xsd">\n'
    '  <metadata>\n'
    '    <id>lumivale</id>\n'
    '    <title>Lumivale</title>\n'
    '    <description>Desktop app</description>\n'
    '    <authors>Lumivale team</authors>\n'
    '    <version>1.2.3-beta.1+build.5</version>\n'
    '    <channel>stable</channel>\n'
    '    <mainExe>lumivale</mainExe>\n'
    '    <os>linux</os>\n'
    '    <machineArchitecture>x64</machineArchitecture>\n'
    '    <shortcutAumid>app.lumivale</shortcutAumid>\n'
    '    <releaseNotes><![CDATA[*bold* & <b>]]></releaseNotes>\n'
    '    <releaseNotesHtml>&lt;p&gt;A &amp; B&#x20AC;&#13;</releaseNotesHtml>\n'
    '    <dependencies><dependency><id>Other</id></dependency></dependencies>\n'
    '  </metadata>\n'
    '</package>\n')

MANIFESTS = [
    MANIFEST,
    '<package><metadata><id>App</id><version>1.2.3</version></metadata></package>',
    '<package><metadata><id>App</id><version>0.0.0-beta</version></metadata></package>',
    '<package><metadata><id>App</id><version>0.0.0</version></metadata></package>',
    '<package><metadata><id>App</id><version> 1.2.3 </version></metadata></package>',
    '<package><metadata><id>A</id><id>B</id><ID>C</ID><version>1.0.0</version>',
    '<n:package xmlns:n="x"><n:metadata><n:id>a<!--c-->b</n:id><?pi x?>'
    '<version>1.0.0</version><title>\t</title></n:metadata></n:package>',
    '<!DOCTYPE package [<!ENTITY e "x">]><package><id>&e;</id><version>1.0.0</version></package>',
    '<!DOCTYPE package SYSTEM "p.dtd"><package><id>&u;</id></package>',
    '\ufeff<package><id>&#233;&#x1F600;</id><version>1.0.0</version></package>',
    '<?xml version="1.0" encoding="ISO-8859-1"?><package><id>x</id><version>1.0.0</version></package>',
]


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for name, data in entries:
            # A fixed time keeps the seeds the same from run to run.
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = compression
            archive.writestr(info, data)
    return buffer.getvalue()


def package_seeds_list():
    nuspec = MANIFEST.encode()
    packages = [
        zip_bytes([("lumivale.nuspec", nuspec), ("lib/app/lumivale", b"\x7fELF" + b"\0" * 64)]),
        zip_bytes([("lib/readme.txt", b"x"), ("sub/dir/a.nuspec", nuspec)], zipfile.ZIP_STORED),
        zip_bytes([("App.NUSPEC", nuspec)]),
        zip_bytes([(".nuspec", nuspec), ("b.nuspec", b"<package><id>b</id></package>")]),
        zip_bytes([("a.nuspec", b"\xff\xfe not UTF-8")]),
        zip_bytes([]),
    ]
    # The same archive with its entries marked encrypted: readable directory,
    # unreadable content.
    encrypted = bytearray(zip_bytes([("a.nuspec", nuspec)]))
    for signature, flag_offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = encrypted.find(signature)
        encrypted[at + flag_offset] |= 1
    packages.append(bytes(encrypted))
    # Cut short: no central directory.
    packages.append(packages[0][: len(packages[0]) // 2])
    return packages


def zstd_raw_frame(data):
    """One zstd frame of raw (uncompressed) blocks declaring its size."""
    frame = b"\x28\xb5\x2f\xfd" + bytes([0xA0]) + struct.pack("<I", len(data))
    chunks = [data[i:i + 65536] for i in range(0, len(data), 65536)] or [b""]
    for i, chunk in enumerate(chunks):
        last = 1 if i == len(chunks) - 1 else 0
        frame += struct.pack("<I", (len(chunk) << 3) | last)[:3] + chunk
    return frame


def delta_bytes(base, result, ops, literal=b"", removed=()):
    out = b"QDELTA2\0"
    out += struct.pack("<Q", len(base)) + hashlib.sha256(base).digest()
    out += struct.pack("<Q", len(result)) + hashlib.sha256(result).digest()
    out += struct.pack("<I", len(removed))
    for name in removed:
        out += struct.pack("<H", len(name)) + name
    out += struct.pack("<I", len(ops)) + b"".join(ops)
    frame = zstd_raw_frame(literal)
    return out + struct.pack("<QQ", len(literal), len(frame)) + frame


def copy_op(offset, length):
    return b"\x01" + struct.pack("<QQ", offset, length)


def literal_op(length):
    return b"\x02" + struct.pack("<Q", length)


def patch_op(base_offset, base_data, content, deflate):
    """A patch of a stored base entry to `content`, stored or deflated (level 6)."""
    if deflate:
        packer = zlib.compressobj(6, zlib.DEFLATED, -15, 8)
        stored = packer.compress(content) + packer.flush()
    else:
        stored = content
    frame = zstd_raw_frame(content)
    op = b"\x03" + struct.pack("<QQBQBBBQQIQ", base_offset, len(base_data), 0, len(base_data),
                                 8 if deflate else 0, 6 if deflate else 0, 8 if deflate else 0,
                                 len(content), len(stored), zlib.crc32(content), len(frame))
    return op + frame, stored


def delta_seeds_list():
    """Inputs of the delta target: u32 base length, the base, the delta."""
    old = b"first version of the file " * 8
    base = zip_bytes([("app.nuspec", MANIFEST.encode()), ("lib/app/a", old)], zipfile.ZIP_STORED)
    at = base.find(old)
    patched, patched_stored = patch_op(at, old, old.replace(b"first", b"second"), False)
    deflated, deflated_stored = patch_op(at, old, old.upper(), True)
    deltas = [
        delta_bytes(base, base, [copy_op(0, len(base))]),
        delta_bytes(base, base[:10] + b"new" + base[10:],
                    [copy_op(0, 10), literal_op(3), copy_op(10, len(base) - 10)], b"new",
                    [b"lib/app/gone"]),
        delta_bytes(base, b"head" + patched_stored + deflated_stored,
                    [literal_op(4), patched, deflated], b"head"),
    ]
    return [struct.pack("<I", len(base)) + base + delta for delta in deltas]


def wire_string(text):
    data = text if isinstance(text, bytes) else text.encode()
    return struct.pack("<i", len(data)) + data


def wire_opt_string(text):
    return b"\0" if text is None else b"\1" + wire_string(text)


def wire_opt_bool(value):
    return b"\0" if value is None else b"\1" + bytes([value])


# First byte: the function number less one; then the arguments.
WIRE_REQUESTS = [
    b"\0" + wire_string("4611686018427387904") + wire_opt_string(None) + wire_opt_bool(True),
    b"\0" + wire_string("-12") + wire_opt_string("beta") + wire_opt_bool(None),
    b"\0" + wire_string("12x") + wire_opt_string(None) + wire_opt_bool(None),
    b"\1",
    b"\1" + b"trailing",
    b"\2" + wire_opt_string("stable") + wire_opt_bool(False),
    b"\3",
    b"\4" + wire_string("https://example.org/updates/") + wire_opt_string("stable") + b"\1",
    b"\4" + struct.pack("<i", -1) + wire_opt_string(None) + b"\0",
    b"\4" + struct.pack("<i", 0x7fffffff) + b"abc",
    b"\4" + wire_string(b"\xc3\x28") + wire_opt_string(None) + b"\0",
    b"\5" + wire_opt_string(None) + wire_opt_bool(None),
    b"\6" + wire_opt_string("") + wire_opt_bool(True),
    b"\7" + wire_opt_string("\u00e9") + b"\1",
    b"\x08" + b"\1\0" + wire_opt_string(None) + wire_opt_bool(None),
]


# Signed-feed texts, each after the byte that picks its reader: 0 key file,
# 1 signature file, 2 feed members, 3 UTC time.
SIGNATURE_INPUTS = [
    b"\0# trusted release keys\n\nO2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik= release 2026\n",
    b"\0O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=\r\nAAAA\n",
    b"\1ed25519 0123456789abcdef " + b"A" * 86 + b"==\n",
    b"\1ed25519 0123456789ABCDEF " + b"A" * 86 + b"==",
    # Several lines: one per key, LF or CRLF, the last end optional.
    b"\1ed25519 0123456789abcdef " + b"A" * 86 + b"==\n"
    + b"ed25519 fedcba9876543210 " + b"B" * 86 + b"==\n",
    b"\1ed25519 0123456789abcdef " + b"A" * 86 + b"==\r\n"
    + b"ed25519 fedcba9876543210 " + b"/" * 86 + b"==",
    b"\1" + (b"ed25519 0123456789abcdef " + b"A" * 86 + b"==\n") * 8,
    b"\1" + (b"ed25519 0123456789abcdef " + b"A" * 86 + b"==\n") * 9,
    b"\1ed25519 0123456789abcdef " + b"A" * 86 + b"==\n\n",
    b"\1ed25519 0123456789abcdef " + b"A" * 86 + b"==\r",
    b'\2{"Assets":[],"Expires":"2026-12-20T06:00:00Z","Serial":7}',
    b'\2{"expires":"2024-02-29T23:59:59Z","SERIAL":-1,"Serial":1.5}',
    b'\2{"Assets":[],"Expires":"2026-12-20T06:00:00Z","Serial":7,'
    b'"PackageId":"App","Channel":"stable"}',
    b'\2{"BuildNumber":20261213174501123456,"Weight":1e400,"Serial":20261213174501123456,'
    b'"packageid":"a","PackageId":7,"Channel":"st\\u0061ble"}',
    b"\3" + b"1970-01-01T00:00:00Z",
    b"\3" + b"2023-02-29T00:00:00Z",
]


def write(out, name, data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    directory = os.path.join(out, name)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def feed_seeds():
    for entry in sorted(os.listdir(JSON_TEST_PARSING_DIR)):
        with open(os.path.join(JSON_TEST_PARSING_DIR, entry), "rb") as f:
            yield f.read()
    yield from FEEDS


def url_seeds():
    with open(URL_TEST_DATA, encoding="utf-8") as f:
        cases = json.load(f)
    for case in cases:
        if not isinstance(case, dict):
            continue  # comments between the cases
        data = case["input"].encode("utf-8", "surrogatepass")
        if case.get("base") is not None:
            data += b"\0" + case["base"].encode("utf-8", "surrogatepass")
        yield data


# Each target's seeds, made when they are written.
SEEDS = {
    "feed": feed_seeds,
    "url": url_seeds,
    "semver": lambda: (version.encode("latin-1") for version in VERSIONS),
    "manifest": lambda: MANIFESTS,
    "package": package_seeds_list,
    "content_length": lambda: CONTENT_LENGTHS,
    "wire": lambda: WIRE_REQUESTS,
    "signature": lambda: SIGNATURE_INPUTS,
    "delta": delta_seeds_list,
}


def main():
    out = sys.argv[1]
    for name, seeds in SEEDS.items():
        for data in seeds():
            write(out, name, data)


if __name__ == "__main__":
    main()
