"""python3 tools/simphone/library.py PHONE_DIR [--count N] [--seed S] [--hostile] [--synthetic-bytes B] [--empty]
    [--named NAME]...

Writes a phone file tree for the simulator: originals under DCIM/ and the photo-library
database PhotoData/Photos.sqlite that lists them, plus PHONE_DIR.manifest.json beside it
describing
every asset (file name, device path, size, SHA-256, creation time, whether the original
is on the phone). Deterministic for a seed.

Besides `count` ordinary photos and videos the library holds one of each case the
backup must handle: a Live Photo pair (IMG_LIVE.HEIC with IMG_LIVE_HEVC.MOV), a file
above 2 MiB, an iCloud-only asset (listed, no file), a size-0 file, two names with the
same content, and a trashed asset whose file is still there. --hostile adds assets whose
names are not one plain path component. --synthetic-bytes B instead makes the ordinary
originals B bytes in total (and leaves out the special cases), served from generated content (PHONE_DIR.synthetic.json, for
the scenario's "synthetic" key) so that large libraries need no disk on the phone side.
Each --named NAME adds one more generated original of that name (served the same way).
"""

import argparse
import hashlib
import json
import os
import random
import sqlite3

APPLE_EPOCH = 978307200
FIRST_CREATED = 1700000000  # 2023-11-14
DIRECTORY = "DCIM/100APPLE"
PHOTO_EXTENSIONS = ["JPG", "HEIC", "PNG"]
VIDEO_EXTENSIONS = ["MOV", "MP4"]
SYNTHETIC_BLOCK = 1 << 20


def synthetic_block(seed):
    return random.Random(seed).randbytes(SYNTHETIC_BLOCK)


def synthetic_bytes(block, offset, count):
    """Bytes offset .. offset+count of a generated file: its seed's 1 MiB block of noise
    (synthetic_block) repeated, each repetition starting with its own index so that no
    two blocks are alike."""
    out = bytearray()
    while count > 0:
        index, within = divmod(offset, SYNTHETIC_BLOCK)
        piece = bytearray(block[within:within + count])
        stamp = index.to_bytes(8, "little")
        for k in range(within, min(8, within + len(piece))):
            piece[k - within] = stamp[k]
        out += piece
        offset += len(piece)
        count -= len(piece)
    return bytes(out)


class Library:
    def __init__(self, root, seed):
        self.root = root
        self.rng = random.Random(seed)
        self.assets = []
        self.synthetic = {}
        self.created = FIRST_CREATED

    def add(self, filename, content=None, kind=None, on_phone=True, size=None, trashed=False,
            original=None, directory=DIRECTORY, synthetic_seed=None):
        self.created += 3607
        if kind is None:
            kind = 1 if filename.rsplit(".", 1)[-1].upper() in VIDEO_EXTENSIONS else 0
        device_path = "/" + directory + "/" + filename
        if synthetic_seed is not None:
            self.synthetic[device_path] = {"size": size, "seed": synthetic_seed}
            digest = None  # large by design; the tests that compare digests use real files
        elif on_phone:
            local = os.path.normpath(os.path.join(self.root, directory, filename))
            os.makedirs(os.path.dirname(local), exist_ok=True)
            with open(local, "wb") as f:
                f.write(content)
            size = len(content)
            digest = hashlib.sha256(content).hexdigest()
        else:
            digest = None
        self.assets.append({"pk": len(self.assets) + 1, "filename": filename, "devicePath": device_path,
                            "directory": directory, "size": size, "sha256": digest,
                            "createdUnix": self.created, "kind": kind, "onPhone": on_phone,
                            "trashed": trashed, "originalFilename": original})

    def noise(self, low, high):
        return self.rng.randbytes(self.rng.randint(low, high))

    def write_database(self):
        folder = os.path.join(self.root, "PhotoData")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "Photos.sqlite")
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("BEGIN")
        db.execute("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZKIND INTEGER, ZTRASHEDSTATE INTEGER, "
                   "ZDIRECTORY VARCHAR, ZFILENAME VARCHAR, ZDATECREATED TIMESTAMP, ZLATITUDE FLOAT, "
                   "ZLONGITUDE FLOAT)")
        db.execute("CREATE TABLE ZGENERICALBUM (Z_PK INTEGER PRIMARY KEY, ZKIND INTEGER, "
                   "ZTRASHEDSTATE INTEGER, ZTITLE VARCHAR)")
        db.execute("CREATE TABLE ZINTERNALRESOURCE (Z_PK INTEGER PRIMARY KEY, ZASSET INTEGER, "
                   "ZLOCALAVAILABILITY INTEGER, ZDATALENGTH INTEGER, ZVERSION INTEGER, "
                   "ZDATASTORESUBTYPE INTEGER)")
        db.execute("CREATE TABLE ZADDITIONALASSETATTRIBUTES (Z_PK INTEGER PRIMARY KEY, "
                   "ZASSET INTEGER, ZORIGINALFILENAME VARCHAR)")
        db.execute("CREATE TABLE Z_28ASSETS (Z_28ALBUMS INTEGER, Z_3ASSETS INTEGER, Z_FOK_3ASSETS INTEGER)")
        db.execute("INSERT INTO ZGENERICALBUM VALUES (1, 2, 0, 'Generated')")
        for a in self.assets:
            db.execute("INSERT INTO ZASSET VALUES (?, ?, ?, ?, ?, ?, NULL, NULL)",
                       (a["pk"], a["kind"], 1 if a["trashed"] else 0, a["directory"], a["filename"],
                        float(a["createdUnix"] - APPLE_EPOCH)))
            db.execute("INSERT INTO ZINTERNALRESOURCE (ZASSET, ZLOCALAVAILABILITY, ZDATALENGTH, ZVERSION, "
                       "ZDATASTORESUBTYPE) VALUES (?, ?, ?, 0, 1)",
                       (a["pk"], 1 if a["onPhone"] else 0, a["size"]))
            if a["originalFilename"]:
                db.execute("INSERT INTO ZADDITIONALASSETATTRIBUTES (ZASSET, ZORIGINALFILENAME) VALUES (?, ?)",
                           (a["pk"], a["originalFilename"]))
            db.execute("INSERT INTO Z_28ASSETS VALUES (1, ?, 0)", (a["pk"],))
        db.execute("COMMIT")
        db.close()


def generate(root, count=12, seed=1, hostile=False, synthetic_total=None, empty=False, named=()):
    lib = Library(root, seed)
    for i in range(1, count + 1):
        video = i % 5 == 0
        extensions = VIDEO_EXTENSIONS if video else PHOTO_EXTENSIONS
        name = "IMG_%04d.%s" % (i, extensions[i % len(extensions)])
        if synthetic_total is not None:
            lib.add(name, size=synthetic_total // count, synthetic_seed=seed * 100003 + i)
        else:
            lib.add(name, lib.noise(1000, 60000), original="ORIG_%04d.%s" % (i, extensions[i % len(extensions)]))
    if synthetic_total is None and not empty:
        lib.add("IMG_LIVE.HEIC", lib.noise(5000, 9000))
        lib.add("IMG_LIVE_HEVC.MOV", lib.noise(5000, 9000))
        lib.add("IMG_BIG.JPG", lib.rng.randbytes(2 * 1024 * 1024 + 12345))
        lib.add("IMG_CLOUD.HEIC", on_phone=False, size=3000000)
        lib.add("IMG_ZERO.JPG", b"")
        same = lib.noise(3000, 4000)
        lib.add("IMG_DUP1.JPG", same)
        lib.add("IMG_DUP2.JPG", same)
        lib.add("IMG_TRASHED.JPG", lib.noise(1000, 2000), trashed=True)
    if hostile:
        # Each has a file the phone would serve, so only the name check keeps it out.
        lib.add("../escape.JPG", lib.noise(100, 200))
        lib.add("sub/inner.JPG", lib.noise(100, 200))
        lib.add("back\\slash.JPG", lib.noise(100, 200))
    for k, name in enumerate(named):
        # Served generated: a name no file system holds cannot be a file on this side either.
        lib.add(name, size=lib.rng.randint(1000, 60000), synthetic_seed=seed * 100003 + 90000 + k)
    lib.write_database()
    manifest = {"assets": lib.assets}
    with open(os.path.join(root, "..", os.path.basename(root) + ".manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    if lib.synthetic:
        with open(os.path.join(root, "..", os.path.basename(root) + ".synthetic.json"), "w") as f:
            json.dump(lib.synthetic, f)
    return manifest


def main():
    parser = argparse.ArgumentParser(prog="library.py")
    parser.add_argument("out")
    parser.add_argument("--count", type=int, default=12)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--hostile", action="store_true")
    parser.add_argument("--synthetic-bytes", type=int)
    parser.add_argument("--empty", action="store_true", help="no assets at all")
    parser.add_argument("--named", action="append", default=[], help="one more original of that name")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    generate(os.path.abspath(args.out), args.count, args.seed, args.hostile, args.synthetic_bytes, args.empty,
             args.named)


if __name__ == "__main__":
    main()
