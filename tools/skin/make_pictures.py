#!/usr/bin/env python3
"""Draws the skin's pictures (simple shapes, our own) into resources/skin/img/.

Run from anywhere: python3 tools/skin/make_pictures.py. The output is committed; the build
only packs it. Pictures are kept small: flat colours and soft gradients compress well.
"""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "skin", "img")


def write_png(name, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(png)


def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(len(a)))


def rounded(width, height, radius, colour, border=None):
    def pixel(x, y):
        cx = min(max(x, radius), width - 1 - radius)
        cy = min(max(y, radius), height - 1 - radius)
        d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
        if d > radius:
            return (0, 0, 0, 0)
        if border and d > radius - 1.5 and (x < radius or x >= width - radius or y < radius or y >= height - radius):
            return border
        if border and (x == 0 or y == 0 or x == width - 1 or y == height - 1):
            return border
        return colour
    return pixel


def gradient(top, bottom, height):
    return lambda x, y: mix(top, bottom, y / max(1, height - 1))


def cross(size, colour):
    def pixel(x, y):
        m = size - 1
        on = (abs(x - y) <= 1 or abs(x - (m - y)) <= 1) and 3 <= x <= m - 3 and 3 <= y <= m - 3
        return colour if on else (0, 0, 0, 0)
    return pixel


def dash(size, colour):
    return lambda x, y: colour if size // 2 - 1 <= y <= size // 2 and 3 <= x <= size - 4 else (0, 0, 0, 0)


def chevron(size, colour, up):
    def pixel(x, y):
        yy = size - 1 - y if up else y
        mid = size // 2
        on = abs((yy - size // 3) - (mid - abs(x - mid))) <= 1 and 2 <= x <= size - 3
        return colour if on else (0, 0, 0, 0)
    return pixel


def check(size, colour, box, checked):
    def pixel(x, y):
        if x in (0, size - 1) or y in (0, size - 1):
            return box
        if checked:
            if 3 <= x <= 6 and abs(y - (x + 4)) <= 1:
                return colour
            if 6 <= x <= size - 4 and abs(y - (16 - x)) <= 1:
                return colour
            return box
        return (255, 255, 255, 255)
    return pixel


def dot(size, colour):
    r = size / 2 - 0.5

    def pixel(x, y):
        d = ((x - r) ** 2 + (y - r) ** 2) ** 0.5
        return colour if d <= r else (0, 0, 0, 0)
    return pixel


def main():
    os.makedirs(OUT, exist_ok=True)
    blue, blue_hot, grey = (47, 128, 255, 255), (84, 150, 255, 255), (196, 200, 208, 255)
    write_png("bkg_main.png", 664, 480, gradient((232, 240, 255, 255), (255, 255, 255, 255), 480))
    write_png("bkg_custom_install.png", 664, 600, gradient((232, 240, 255, 255), (250, 251, 255, 255), 600))
    for name, colour in (("main_btn_normal.png", blue), ("main_btn_hover.png", blue_hot),
                         ("main_btn_disable.png", grey), ("main_app_btn_normal.png", (255, 128, 47, 255)),
                         ("main_app_btn_hover.png", (255, 150, 84, 255)),
                         ("main_app_btn_disable.png", grey)):
        write_png(name, 240, 48, rounded(240, 48, 8, colour))
    for i, (top, bottom) in enumerate((((90, 140, 255, 255), (40, 90, 200, 255)),
                                       ((70, 190, 160, 255), (30, 120, 110, 255)),
                                       ((250, 160, 80, 255), (200, 90, 60, 255)),
                                       ((160, 110, 230, 255), (90, 60, 170, 255)))):
        write_png("carousel_%d.png" % i, 664, 280, gradient(top, bottom, 280))
    write_png("carousel_enable_btn.png", 8, 8, dot(8, (255, 255, 255, 255)))
    write_png("carousel_disable_btn.png", 8, 8, dot(8, (255, 255, 255, 110)))
    dark, hot = (110, 116, 128, 255), (47, 128, 255, 255)
    write_png("expand_down_btn_normal.png", 16, 16, chevron(16, dark, False))
    write_png("expand_down_btn_hover.png", 16, 16, chevron(16, hot, False))
    write_png("expand_up_btn_normal.png", 16, 16, chevron(16, dark, True))
    write_png("expand_up_btn_hover.png", 16, 16, chevron(16, hot, True))
    write_png("close_btn_normal.png", 16, 16, cross(16, dark))
    write_png("close_btn_hover.png", 16, 16, cross(16, (232, 72, 72, 255)))
    write_png("mini_btn_normal.png", 16, 16, dash(16, dark))
    write_png("mini_btn_hover.png", 16, 16, dash(16, hot))
    write_png("option_normal.png", 16, 16, check(16, (255, 255, 255, 255), (160, 166, 176, 255), False))
    write_png("option_selected.png", 16, 16, check(16, (255, 255, 255, 255), blue, True))
    write_png("sdk_cvn.png", 96, 96, rounded(96, 96, 20, blue))
    write_png("app_logo.png", 96, 96, rounded(96, 96, 20, (255, 128, 47, 255)))
    write_png("feedback_icon.png", 17, 17, dot(17, (255, 160, 60, 255)))
    write_png("box_button.png", 112, 40, rounded(112, 40, 6, blue))
    write_png("box_button_hover.png", 112, 40, rounded(112, 40, 6, blue_hot))
    write_png("box_button_light.png", 112, 40, rounded(112, 40, 6, (255, 255, 255, 255), (200, 204, 212, 255)))


if __name__ == "__main__":
    main()
