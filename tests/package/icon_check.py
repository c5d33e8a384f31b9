"""Checks the installed icon files.

  icon_check.py size FILE N     FILE is an N x N RGBA PNG with something drawn in it
  icon_check.py same A B        A (the SVG drawn by librsvg) shows the same picture as B

Two pictures are the same when every pixel that is not on an edge of the design matches:
a drawing with smooth edges differs from the pixel design only where a shape's border
crosses a pixel.
"""
import struct
import sys
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise ValueError(f"{path}: not an 8-bit RGBA PNG without interlacing")
    raw, stride = zlib.decompress(idat), width * 4
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = previous[i], previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        previous = line
    return width, height, rows


def premultiplied(rows, x, y):
    r, g, b, a = rows[y][x * 4:x * 4 + 4]
    return (r * a // 255, g * a // 255, b * a // 255, a)


def check_size(path, size):
    width, height, rows = read_png(path)
    if (width, height) != (size, size):
        sys.exit(f"{path}: {width}x{height}, expected {size}x{size}")
    if not any(row[i] for row in rows for i in range(3, len(row), 4)):
        sys.exit(f"{path}: fully transparent")


def check_same(drawn, design):
    w1, h1, a = read_png(drawn)
    w2, h2, b = read_png(design)
    if (w1, h1) != (w2, h2):
        sys.exit(f"{drawn} is {w1}x{h1}, {design} is {w2}x{h2}")
    # A pixel is on an edge when one of its eight neighbours differs in the design.
    def edge(x, y):
        here = premultiplied(b, x, y)
        return any(premultiplied(b, x + dx, y + dy) != here
                   for dx in (-1, 0, 1) for dy in (-1, 0, 1)
                   if 0 <= x + dx < w2 and 0 <= y + dy < h2)
    wrong = [(x, y) for y in range(h2) for x in range(w2) if not edge(x, y) and
             max(abs(p - q) for p, q in zip(premultiplied(a, x, y), premultiplied(b, x, y))) > 4]
    if wrong:
        sys.exit(f"{drawn} differs from {design} inside a shape at {len(wrong)} pixels, "
                 f"first at {wrong[0]}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "size":
        check_size(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 4 and sys.argv[1] == "same":
        check_same(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
