# Writes the hostile and unusual archives the walker tests read, each made
# with python's own zipfile, tarfile and gzip modules or by hand where no
# tool will make the shape.
import gzip, io, os, struct, sys, tarfile, zipfile, zlib

out = sys.argv[1]


def path(name):
    return os.path.join(out, name)


def zip_of(name, members, comment=b"", compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path(name), "w", compression) as z:
        for info, data in members:
            if isinstance(info, str):
                info = zipfile.ZipInfo(info)
                info.compress_type = compression
            z.writestr(info, data)
        z.comment = comment


def info(name, **kw):
    i = zipfile.ZipInfo(name)
    i.compress_type = kw.pop("compress_type", zipfile.ZIP_DEFLATED)
    for k, v in kw.items():
        setattr(i, k, v)
    return i


zip_of("traversal.zip", [("ok.txt", b"a"), ("../evil.txt", b"b")])
zip_of("absolute.zip", [("/etc/evil", b"b")])
zip_of("drive.zip", [("C:/evil.txt", b"b")])
zip_of("backslash.zip", [("dir\\evil.txt", b"b")])
link = info("link", create_system=3, external_attr=(0o120777 << 16))
zip_of("symlink.zip", [("a.txt", b"a"), (link, b"/etc/passwd")])
zip_of("case.zip", [("A.txt", b"upper"), ("a.txt", b"lower")])
zip_of("fileparent.zip", [("x", b"file"), ("x/y", b"child")])
zip_of("onlydirs.zip", [("d/", b""), ("d/e/", b"")])
zip_of("bomb.zip", [("zeros.bin", b"\0" * (8 << 20))])
zip_of("bzip2.zip", [("a.txt", b"hello" * 100)], compression=zipfile.ZIP_BZIP2)
zip_of("comment.zip", [("a.txt", b"hello")], comment=b"c" * 65535)
with open(path("comment.zip"), "rb") as f:
    data = f.read()
with open(path("trailing.zip"), "wb") as f:
    f.write(data + b"\0")
zip_of("unixextra.zip", [(info("a.txt", extra=struct.pack("<HH", 0x756E, 4) + b"\0\0\0\0"), b"x")])
zip_of("pkextra.zip", [(info("a.txt", extra=struct.pack("<HH", 0x000D, 4) + b"\0\0\0\0"), b"x")])
zip_of("badextra.zip", [(info("a.txt", extra=struct.pack("<HH", 0x5455, 9) + b"\0"), b"x")])
zip_of("stored.zip", [("a.txt", b"stored content")], compression=zipfile.ZIP_STORED)


def patch(src, dst, fn):
    with open(path(src), "rb") as f:
        b = bytearray(f.read())
    fn(b)
    with open(path(dst), "wb") as f:
        f.write(bytes(b))


def central(b):
    return b.find(b"PK\x01\x02")


# The encryption flag in the central header.
patch("stored.zip", "encrypted.zip", lambda b: struct.pack_into("<H", b, central(b) + 8, 1))
# A stored entry whose central sizes differ.
patch("stored.zip", "storedsizes.zip", lambda b: struct.pack_into("<I", b, central(b) + 24, 15))
# A wrong byte in the stored data: the CRC-32 no longer matches.
patch("stored.zip", "badcrc.zip", lambda b: b.__setitem__(30 + len("a.txt"), ord("S")))
# The uncompressed size declared larger than the data inflates to.
zip_of("deflated.zip", [("a.txt", b"deflated content " * 10)])
patch("deflated.zip", "sizelie.zip", lambda b: struct.pack_into("<I", b, central(b) + 24, 171))


def shared_data():
    # Two central records whose local header offsets name the same data.
    body = b"same bytes"
    crc = zlib.crc32(body)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, crc, len(body), len(body), 5, 0) + b"a.txt" + body
    cd = b""
    for name in (b"a.txt", b"b.txt"):
        cd += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, crc, len(body), len(body),
                          len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(cd), len(local), 0)
    with open(path("overlap.zip"), "wb") as f:
        f.write(local + cd + end)


shared_data()


def zip64_records():
    with open(path("stored.zip"), "rb") as f:
        b = f.read()
    eocd = b.rfind(b"PK\x05\x06")
    n, cd_size, cd_off = struct.unpack_from("<HII", b, eocd + 10)
    body = b[:eocd]
    rec_off = len(body)
    rec = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, cd_size, cd_off)
    loc = struct.pack("<IIQI", 0x07064B50, 0, rec_off, 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    with open(path("zip64.zip"), "wb") as f:
        f.write(body + rec + loc + end)


zip64_records()

with zipfile.ZipFile(path("many.zip"), "w", zipfile.ZIP_STORED) as z:
    for i in range(65535):
        z.writestr("f/%05d" % i, b"")


# ---- tar.gz ----


def tgz(name, members, fmt=tarfile.PAX_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for ti, data in members:
            t.addfile(ti, io.BytesIO(data) if data is not None else None)
    with open(path(name), "wb") as f:
        f.write(gzip.compress(buf.getvalue()))
    return buf.getvalue()


def ti(name, type=tarfile.REGTYPE, size=0, **kw):
    t = tarfile.TarInfo(name)
    t.type = type
    t.size = size
    for k, v in kw.items():
        setattr(t, k, v)
    return t


tgz("tarlink.tar.gz", [(ti("a.txt", size=1), b"a"), (ti("l", tarfile.SYMTYPE, linkname="/etc/passwd"), None)])
tgz("tarhard.tar.gz", [(ti("a.txt", size=1), b"a"), (ti("h", tarfile.LNKTYPE, linkname="a.txt"), None)])
tgz("tarfifo.tar.gz", [(ti("a.txt", size=1), b"a"), (ti("p", tarfile.FIFOTYPE), None)])
long = "d/" + "n" * 150 + ".txt"
tgz("tarpax.tar.gz", [(ti(long, size=5), b"hello"), (ti("caf\u00e9.txt", size=2), b"hi")])
tgz("targnulong.tar.gz", [(ti(long, size=5), b"hello")], fmt=tarfile.GNU_FORMAT)
raw = tgz("tarplain.tar.gz", [(ti("dir/", tarfile.DIRTYPE), None), (ti("dir/a.txt", size=3), b"abc")])
with open(path("tarplain.tar.gz"), "rb") as f:
    member = f.read()
with open(path("twomembers.tar.gz"), "wb") as f:
    f.write(member + gzip.compress(b"\0" * 1024))
with open(path("tartrailing.tar.gz"), "wb") as f:
    f.write(member + b"x")
bad = bytearray(raw)
bad[-1] = 1
with open(path("tarbadpad.tar.gz"), "wb") as f:
    f.write(gzip.compress(bytes(bad)))
# The header declares more data than the archive holds.
short = bytearray(tarfile.TarInfo("a.txt").tobuf())
cut = ti("a.txt", size=5000)
with open(path("tarshort.tar.gz"), "wb") as f:
    f.write(gzip.compress(cut.tobuf(tarfile.USTAR_FORMAT) + b"x" * 100))

# A global header, and two extended headers before one entry.
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT, pax_headers={"comment": "global"}) as t:
    t.addfile(ti("a.txt", size=1), io.BytesIO(b"a"))
with open(path("targlobal.tar.gz"), "wb") as f:
    f.write(gzip.compress(buf.getvalue()))
first = ti("a.txt", size=1, pax_headers={"comment": "one"}).tobuf(tarfile.PAX_FORMAT)
second = ti("a.txt", size=1, pax_headers={"comment": "two"}).tobuf(tarfile.PAX_FORMAT)
doubled = first[:-512] + second + b"a" + b"\0" * 511 + b"\0" * 1024
with open(path("tardoublex.tar.gz"), "wb") as f:
    f.write(gzip.compress(doubled))
