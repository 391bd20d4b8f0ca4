"""Image files between vinet and the tools people use: ImageMagick, GraphicsMagick,
netpbm and Pillow, as Debian ships them.

Each tool writes files from the same source pictures, by default and with its common
options; vinet must read every one with the pixels Pillow decodes (JPEG within a
small tolerance). Every file vinet writes must be read back by every tool. Files are
made at test time; a missing tool skips its cases with a message.

Run: /usr/bin/python3 interop_test.py PATH/TO/image_probe
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

try:
    import numpy as np
    from PIL import Image
except ImportError as e:  # Debian's python3-pil and python3-numpy
    print(f"skipped: {e} (run scripts/setup-debian.sh)")
    sys.exit(77)

PROBE = None
IM = "/usr/bin/convert"  # the distribution's ImageMagick 6, not a wrapper on PATH
GM = shutil.which("gm")
NETPBM = shutil.which("ppmtobmp")

# vinet's formats (include/vinet/toolkit.h)
BMP, BMP32, PNG, JPEG, BMP_TOPDOWN = 1, 2, 3, 4, 165

# Pixels of two JPEG decoders of the same file may differ by rounding in the colour
# conversion and upsampling; the same libjpeg-turbo gives identical pixels.
JPEG_MAX_DIFF = 3


# The kinds the cases are there for, as describe() names them: a tool that changes its
# defaults must not silently turn a case into another one.
KINDS = {
    "im bmp palette RLE8": "bmp 124/8/1",
    "im bmp grey RLE8": "bmp 108/8/1",
    "im bmp2 (12-byte header)": "bmp 12/24/0",
    "im bmp2 palette": "bmp 12/4/0",
    "im bmp3 (40-byte header)": "bmp 40/24/0",
    "im bmp 32-bit with alpha (V5 bit fields)": "bmp 124/32/3",
    "im bmp 16-bit 5-6-5": "bmp 124/16/3",
    "im bmp 16-bit 5-5-5": "bmp 124/16/3",
    "gm bmp palette RLE8": "bmp 40/8/1",
    "netpbm bmp OS/2": "bmp 12/24/0",
    "netpbm bmp OS/2 4-bit": "bmp 12/4/0",
    "im png8 palette": "png 8/3/0",
    "im png48 16-bit": "png 16/2/0",
    "im png 16-bit grey": "png 16/0/0",
    "im png32 RGBA": "png 8/6/0",
    "im png interlaced": "png 8/2/1",
    "gm png interlaced": "png 8/2/1",
    "netpbm png interlaced": "png 8/2/1",
    "pillow png 16-bit grey": "png 16/0/0",
    "im jpeg progressive": "jpeg SOF2/3",
    "gm jpeg progressive": "jpeg SOF2/3",
    "netpbm jpeg progressive": "jpeg SOF2/3",
    "pillow jpeg progressive": "jpeg SOF2/3",
    "im jpeg default": "jpeg SOF0/3",
    "im jpeg grey": "jpeg SOF0/1",
    "im jpeg CMYK": "jpeg SOF0/4",
    "pillow jpeg CMYK": "jpeg SOF0/4",
}


def run(*args, stdout=None):
    subprocess.run(args, check=True, stdout=stdout, stderr=subprocess.PIPE)


def source_pictures(folder):
    """RGB with gradients and fine detail, its 16- and 200-colour palette forms, grey, RGBA,
    and black and white; as PNG (for the Magicks) and PPM/PGM (for netpbm)."""
    h, w = 47, 61  # odd sizes: row padding, partial JPEG blocks
    y, x = np.mgrid[0:h, 0:w]
    rng = np.random.default_rng(7)
    rgb = np.stack([(x * 4) % 256, (y * 5) % 256, (x * y + rng.integers(0, 40, (h, w))) % 256], -1)
    rgb = rgb.astype(np.uint8)
    pics = {
        "rgb": Image.fromarray(rgb, "RGB"),
        "gray": Image.fromarray(((x * 3 + y * 2) % 256).astype(np.uint8), "L"),
        "bw": Image.fromarray(((x // 3 + y // 2) % 2 * 255).astype(np.uint8), "L").convert("1"),
    }
    pics["pal"] = pics["rgb"].quantize(16)
    pics["pal200"] = pics["rgb"].quantize(200)
    alpha = ((x * 255) // (w - 1)).astype(np.uint8)
    pics["rgba"] = Image.fromarray(np.dstack([rgb, alpha]), "RGBA")
    paths = {}
    for name, im in pics.items():
        paths[name] = os.path.join(folder, name + ".png")
        im.save(paths[name])
        ext = ".pgm" if im.mode in ("L", "1") else ".ppm"
        paths[name + "-pnm"] = os.path.join(folder, name + ext)
        (im.convert("L") if im.mode == "1" else im.convert("RGB") if im.mode != "L" else im).save(
            paths[name + "-pnm"])
    return paths


def pillow_rgb(path):
    """What Pillow decodes, as 8-bit RGB. 16-bit grey Pillow opens as 32-bit integers,
    which it would clip converting; its high byte is what an 8-bit decode keeps."""
    im = Image.open(path)
    if im.mode in ("I", "I;16", "I;16B"):
        a = (np.array(im).astype(np.uint32) >> 8).astype(np.uint8)
        return np.dstack([a, a, a])
    return np.array(im.convert("RGB"))


def describe(path):
    """The kind of file: "bmp HEADER/BITS/COMPRESSION", "png DEPTH/COLOUR TYPE/INTERLACE"
    or "jpeg SOFn/COMPONENTS"."""
    with open(path, "rb") as f:
        d = f.read()
    if d[:2] == b"BM":
        size = int.from_bytes(d[14:18], "little")
        if size == 12:
            return f"bmp {size}/{int.from_bytes(d[24:26], 'little')}/0"
        return f"bmp {size}/{int.from_bytes(d[28:30], 'little')}/{int.from_bytes(d[30:34], 'little')}"
    if d[:4] == b"\x89PNG":
        return f"png {d[24]}/{d[25]}/{d[28]}"
    p = 2
    while p + 4 < len(d):
        marker, length = d[p + 1], int.from_bytes(d[p + 2:p + 4], "big")
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            return f"jpeg SOF{marker - 0xC0}/{d[p + 9]}"
        p += 2 + length
    return "unknown"


def decode_4444(path):
    """A bottom-up 16-bit BMP with the masks 0xf00, 0xf0, 0xf, each channel times 17."""
    with open(path, "rb") as f:
        d = f.read()
    offset, width, height = (int.from_bytes(d[a:a + 4], "little", signed=True) for a in (10, 18, 22))
    assert [int.from_bytes(d[54 + 4 * i:58 + 4 * i], "little") for i in range(3)] == [0xf00, 0xf0, 0xf]
    stride = (width * 2 + 3) // 4 * 4
    rows = np.frombuffer(d, np.uint8, stride * height, offset).reshape(height, stride)[::-1, :width * 2]
    v = rows.reshape(height, width, 2).astype(np.uint16)
    v = v[..., 0] | (v[..., 1] << 8)
    return (np.dstack([(v >> 8) & 15, (v >> 4) & 15, v & 15]) * 17).astype(np.uint8)


def vinet_rgb(path, folder):
    out = os.path.join(folder, "decoded.ppm")
    r = subprocess.run([PROBE, "read", path, out], stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        return None, r.stderr.strip()
    return np.array(Image.open(out).convert("RGB")), ""


def read_ppm_from(args):
    r = subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    import io
    return np.array(Image.open(io.BytesIO(r.stdout)).convert("RGB"))


def diff(a, b):
    return int(np.abs(a.astype(int) - b.astype(int)).max())


def psnr(a, b):
    mse = np.mean((a.astype(float) - b.astype(float)) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255 * 255 / mse)


class Interop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="vinet-interop-")
        cls.src = source_pictures(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def out(self, name):
        return os.path.join(self.folder, name)

    # Each case: (name, tool, make(out) -> None, expect). expect: "exact", "jpeg", or
    # "refused" (vinet must refuse it cleanly).
    def tool_cases(self):
        s = self.src
        im, gm = (lambda *a: run(IM, *a)), (lambda *a: run(GM, "convert", *a))

        def pnm(cmd, src):
            def make(out):
                with open(out, "wb") as f:
                    subprocess.run(cmd + [s[src]], check=True, stdout=f, stderr=subprocess.PIPE)
            return make

        def pil(src, fmt, **kw):
            return lambda out: Image.open(s[src]).save(out, fmt, **kw)

        def pil_mode(src, mode, fmt, **kw):
            return lambda out: Image.open(s[src]).convert(mode).save(out, fmt, **kw)

        c = []
        # ImageMagick
        c += [
            ("im bmp default", "im", lambda o: im(s["rgb"], "bmp:" + o), "exact"),
            ("im bmp palette RLE8", "im", lambda o: im(s["pal"], "-compress", "RLE", "bmp:" + o), "exact"),
            ("im bmp grey RLE8", "im", lambda o: im(s["gray"], "-type", "Grayscale", "-compress", "RLE", "bmp:" + o),
             "exact"),
            ("im bmp palette default", "im", lambda o: im(s["pal"], "bmp:" + o), "exact"),
            ("im bmp 1-bit", "im", lambda o: im(s["bw"], "-type", "Bilevel", "bmp:" + o), "exact"),
            ("im bmp2 (12-byte header)", "im", lambda o: im(s["rgb"], "bmp2:" + o), "exact"),
            ("im bmp2 palette", "im", lambda o: im(s["pal"], "bmp2:" + o), "exact"),
            ("im bmp3 (40-byte header)", "im", lambda o: im(s["rgb"], "bmp3:" + o), "exact"),
            ("im bmp 32-bit with alpha (V5 bit fields)", "im", lambda o: im(s["rgba"], "bmp:" + o), "exact"),
            ("im bmp 16-bit 5-6-5", "im", lambda o: im(s["rgb"], "-define", "bmp:subtype=RGB565", "bmp:" + o),
             "exact"),
            ("im bmp 16-bit 5-5-5", "im", lambda o: im(s["rgb"], "-define", "bmp:subtype=RGB555", "bmp:" + o),
             "exact"),
            # Pillow does not read this one, and ImageMagick reads its own file with
            # white as 240: the reference is decoded here, 4 bits scaled by 17.
            ("im bmp 16-bit 4-4-4-4", "im", lambda o: im(s["rgba"], "-define", "bmp:subtype=ARGB4444", "bmp:" + o),
             "exact-4444"),
            ("im png default", "im", lambda o: im(s["rgb"], "png:" + o), "exact"),
            ("im png8 palette", "im", lambda o: im(s["rgb"], "png8:" + o), "exact"),
            ("im png grey", "im", lambda o: im(s["gray"], "-type", "Grayscale", "png:" + o), "exact"),
            ("im png48 16-bit", "im", lambda o: im(s["rgb"], "-depth", "16", "png48:" + o), "exact"),
            ("im png 16-bit grey", "im", lambda o: im(s["gray"], "-depth", "16", "-define", "png:bit-depth=16",
                                                      "-define", "png:color-type=0", "png:" + o), "exact"),
            ("im png32 RGBA", "im", lambda o: im(s["rgba"], "png32:" + o), "exact"),
            ("im png interlaced", "im", lambda o: im(s["rgb"], "-interlace", "PNG", "png:" + o), "exact"),
            ("im jpeg default", "im", lambda o: im(s["rgb"], "jpg:" + o), "jpeg"),
            ("im jpeg progressive", "im", lambda o: im(s["rgb"], "-interlace", "JPEG", "-quality", "80", "jpg:" + o),
             "jpeg"),
            ("im jpeg grey", "im", lambda o: im(s["gray"], "-colorspace", "Gray", "jpg:" + o), "jpeg"),
            ("im jpeg CMYK", "im", lambda o: im(s["rgb"], "-colorspace", "CMYK", "jpg:" + o), "jpeg"),
        ]
        # GraphicsMagick
        c += [
            ("gm bmp default", "gm", lambda o: gm(s["rgb"], "bmp:" + o), "exact"),
            ("gm bmp palette", "gm", lambda o: gm(s["pal"], "bmp:" + o), "exact"),
            ("gm bmp palette RLE8", "gm", lambda o: gm(s["pal200"], "bmp:" + o), "exact"),
            ("gm bmp2", "gm", lambda o: gm(s["rgb"], "bmp2:" + o), "exact"),
            ("gm bmp3", "gm", lambda o: gm(s["rgb"], "bmp3:" + o), "exact"),
            ("gm bmp RGBA", "gm", lambda o: gm(s["rgba"], "bmp:" + o), "exact"),
            ("gm png default", "gm", lambda o: gm(s["rgb"], "png:" + o), "exact"),
            ("gm png 16-bit", "gm", lambda o: gm(s["rgb"], "-depth", "16", "png:" + o), "exact"),
            ("gm png interlaced", "gm", lambda o: gm(s["rgb"], "-interlace", "Line", "png:" + o), "exact"),
            ("gm png palette", "gm", lambda o: gm(s["pal"], "png:" + o), "exact"),
            ("gm jpeg default", "gm", lambda o: gm(s["rgb"], "jpeg:" + o), "jpeg"),
            ("gm jpeg progressive", "gm", lambda o: gm(s["rgb"], "-interlace", "Line", "jpeg:" + o), "jpeg"),
            ("gm jpeg grey", "gm", lambda o: gm(s["gray"], "-colorspace", "Gray", "jpeg:" + o), "jpeg"),
        ]
        # netpbm
        c += [
            ("netpbm bmp default", "netpbm", pnm(["ppmtobmp"], "rgb-pnm"), "exact"),
            ("netpbm bmp OS/2", "netpbm", pnm(["ppmtobmp", "-os2"], "rgb-pnm"), "exact"),
            ("netpbm bmp 8-bit", "netpbm", pnm(["ppmtobmp", "-bpp", "8"], "pal-pnm"), "exact"),
            ("netpbm bmp 4-bit", "netpbm", pnm(["ppmtobmp", "-bpp", "4"], "pal-pnm"), "exact"),
            ("netpbm bmp OS/2 4-bit", "netpbm", pnm(["ppmtobmp", "-os2", "-bpp", "4"], "pal-pnm"), "exact"),
            ("netpbm bmp 1-bit", "netpbm", pnm(["ppmtobmp", "-bpp", "1"], "bw-pnm"), "exact"),
            ("netpbm png default", "netpbm", pnm(["pnmtopng"], "rgb-pnm"), "exact"),
            ("netpbm png interlaced", "netpbm", pnm(["pnmtopng", "-interlace"], "rgb-pnm"), "exact"),
            ("netpbm png grey", "netpbm", pnm(["pnmtopng"], "gray-pnm"), "exact"),
            ("netpbm png palette", "netpbm", pnm(["pnmtopng"], "pal-pnm"), "exact"),
            ("netpbm jpeg default", "netpbm", pnm(["pnmtojpeg"], "rgb-pnm"), "jpeg"),
            ("netpbm jpeg progressive", "netpbm", pnm(["pnmtojpeg", "--progressive"], "rgb-pnm"), "jpeg"),
            ("netpbm jpeg grey", "netpbm", pnm(["pnmtojpeg"], "gray-pnm"), "jpeg"),
        ]
        # Pillow
        exif = Image.Exif()
        exif[0x0112] = 6  # orientation: rotate 90: stored pixels stay as they are
        c += [
            ("pillow bmp RGB", "pil", pil("rgb", "BMP"), "exact"),
            ("pillow bmp palette", "pil", pil("pal", "BMP"), "exact"),
            ("pillow bmp grey", "pil", pil("gray", "BMP"), "exact"),
            ("pillow bmp 1-bit", "pil", pil("bw", "BMP"), "exact"),
            ("pillow png RGB", "pil", pil("rgb", "PNG"), "exact"),
            ("pillow png RGBA", "pil", pil("rgba", "PNG"), "exact"),
            ("pillow png palette", "pil", pil("pal", "PNG"), "exact"),
            ("pillow png palette with transparency", "pil", pil("pal", "PNG", transparency=3), "exact"),
            ("pillow png grey", "pil", pil("gray", "PNG"), "exact"),
            ("pillow png grey with alpha", "pil", pil_mode("rgba", "LA", "PNG"), "exact"),
            ("pillow png 1-bit", "pil", pil("bw", "PNG"), "exact"),
            ("pillow png 16-bit grey", "pil", pil_mode("gray", "I", "PNG"), "exact"),
            ("pillow jpeg default", "pil", pil("rgb", "JPEG"), "jpeg"),
            ("pillow jpeg progressive", "pil", pil("rgb", "JPEG", progressive=True, quality=90), "jpeg"),
            ("pillow jpeg 4:4:4", "pil", pil("rgb", "JPEG", subsampling=0, quality=95), "jpeg"),
            ("pillow jpeg grey", "pil", pil("gray", "JPEG"), "jpeg"),
            ("pillow jpeg EXIF orientation 6", "pil", pil("rgb", "JPEG", exif=exif.tobytes()), "jpeg"),
            ("pillow jpeg CMYK", "pil", pil_mode("rgb", "CMYK", "JPEG"), "jpeg"),
        ]
        return c

    def available(self, tool):
        return {"im": os.path.exists(IM), "gm": GM is not None, "netpbm": NETPBM is not None, "pil": True}[tool]

    def test_vinet_reads_what_each_tool_writes(self):
        for name, tool, make, expect in self.tool_cases():
            with self.subTest(name):
                if not self.available(tool):
                    self.skipTest(f"{tool} is not installed (scripts/setup-debian.sh installs it)")
                path = self.out(name.replace(" ", "_").replace("/", "_"))
                make(path)
                kind = describe(path)
                print(f"  {name}: {kind}")
                if name in KINDS:
                    self.assertEqual(kind, KINDS[name], "the tool wrote another kind than the case is for")
                got, error = vinet_rgb(path, self.folder)
                if expect == "refused":
                    self.assertIsNone(got, "read although refused is expected")
                    self.assertIn("load -286", error)  # INET_ERR_INVALID_DATA
                    continue
                self.assertIsNotNone(got, f"vinet refused it: {error}")
                want = pillow_rgb(path) if expect != "exact-4444" else decode_4444(path)
                self.assertEqual(got.shape, want.shape)
                if expect.startswith("exact"):
                    self.assertEqual(diff(got, want), 0, "pixels differ from Pillow's")
                else:
                    self.assertLessEqual(diff(got, want), JPEG_MAX_DIFF)

    def test_every_tool_reads_what_vinet_writes(self):
        rgb = np.array(Image.open(self.src["rgb"]).convert("RGB"))
        netpbm = {BMP: "bmptopnm", BMP32: "bmptopnm", BMP_TOPDOWN: "bmptopnm", PNG: "pngtopnm", JPEG: "jpegtopnm"}
        readers = [("pil", lambda p, f: pillow_rgb(p))]
        for tool, present, read in [
                ("im", os.path.exists(IM), lambda p, f: read_ppm_from([IM, p, "ppm:-"])),
                ("gm", GM is not None, lambda p, f: read_ppm_from([GM, "convert", p, "ppm:-"])),
                ("netpbm", NETPBM is not None, lambda p, f: read_ppm_from([netpbm[f], p]))]:
            if present:
                readers.append((tool, read))
            else:
                print(f"skipped: {tool} reading vinet's files ({tool} is not installed)")
        for fmt, param in [(BMP, 0), (BMP32, 0), (BMP_TOPDOWN, 0), (PNG, 0), (PNG, 9), (JPEG, 0), (JPEG, 50)]:
            path = self.out(f"vinet-{fmt}-{param}")
            run(PROBE, "write", self.src["rgb-pnm"], str(fmt), str(param), path)
            reference = rgb if fmt != JPEG else pillow_rgb(path)
            if fmt == JPEG:
                # As close to the source as Pillow's own encoder at that quality.
                quality = param or 90
                pillows = self.out(f"pillow-{quality}.jpg")
                Image.fromarray(rgb).save(pillows, "JPEG", quality=quality)
                self.assertGreater(psnr(reference, rgb), psnr(pillow_rgb(pillows), rgb) - 1.0)
            for reader, read in readers:
                with self.subTest(f"{reader} reads format {fmt} ({param})"):
                    got = read(path, fmt)
                    self.assertEqual(got.shape, rgb.shape)
                    self.assertLessEqual(diff(got, reference), 0 if fmt != JPEG else JPEG_MAX_DIFF)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
