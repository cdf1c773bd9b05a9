#!/usr/bin/python3
"""Draws the launcher's own art into public/: background, logo, icon and
the eight skin templates with their contact sheet. Everything here is
generated, so the files carry no third-party licence.

Usage: make-art.py <public dir>     (needs Debian's python3-pil)
"""
import json
import math
import random
import sys
from PIL import Image, ImageDraw, ImageFilter

out = sys.argv[1]
rng = random.Random(7)


def lerp(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(len(a)))


# ---- background: dusk sky over blocky hills --------------------------------
W, H = 1920, 1080
bg = Image.new("RGB", (W, H))
px = bg.load()
top, mid, low = (12, 14, 28), (44, 30, 58), (120, 62, 48)
for y in range(H):
    t = y / H
    c = lerp(top, mid, t / 0.6) if t < 0.6 else lerp(mid, low, (t - 0.6) / 0.4)
    for x in range(W):
        px[x, y] = c
d = ImageDraw.Draw(bg)
for _ in range(260):
    x, y = rng.randrange(W), rng.randrange(int(H * 0.55))
    s = rng.choice([1, 1, 2, 3])
    v = rng.randrange(150, 255)
    d.rectangle([x, y, x + s, y + s], fill=(v, v, min(255, v + 20)))
d.ellipse([1480, 140, 1600, 260], fill=(246, 222, 180))


def hills(base, amp, block, colour, seed):
    r = random.Random(seed)
    phase = r.random() * 10
    for x0 in range(0, W, block):
        h = base + amp * (math.sin(x0 / 210 + phase) * 0.6 + math.sin(x0 / 77 + phase * 2) * 0.4)
        h = int(h // block * block)
        shade = r.randrange(-8, 8)
        c = tuple(max(0, min(255, v + shade)) for v in colour)
        d.rectangle([x0, H - h, x0 + block - 1, H], fill=c)
        d.rectangle([x0, H - h, x0 + block - 1, H - h + block // 3], fill=tuple(min(255, v + 18) for v in c))


hills(430, 90, 48, (38, 34, 60), 1)
hills(300, 70, 40, (28, 30, 44), 2)
hills(170, 50, 32, (18, 20, 28), 3)
bg = bg.filter(ImageFilter.GaussianBlur(1.2))
bg.save(f"{out}/art/bg.webp", "WEBP", quality=55, method=6)


# ---- logo and icon: a block "Q" on an orange seal ---------------------------
def emblem(size):
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    g = ImageDraw.Draw(img)
    u = size / 16
    g.ellipse([u * 0.4, u * 0.4, size - u * 0.4, size - u * 0.4], fill=(225, 101, 57, 255))
    g.ellipse([u * 1.2, u * 1.2, size - u * 1.2, size - u * 1.2], fill=(23, 26, 33, 255))
    ring = [(5, 4), (6, 4), (7, 4), (8, 4), (9, 4), (10, 4), (4, 5), (11, 5), (4, 6), (11, 6), (4, 7), (11, 7),
            (4, 8), (11, 8), (4, 9), (11, 9), (4, 10), (9, 10), (11, 10), (5, 11), (6, 11), (7, 11), (8, 11),
            (9, 11), (10, 11), (10, 12), (11, 12)]
    for (cx, cy) in ring:
        g.rectangle([cx * u + 1, cy * u + 1, (cx + 1) * u - 1, (cy + 1) * u - 1], fill=(244, 245, 247, 255))
    for (cx, cy) in [(6, 6), (7, 7), (8, 8)]:
        g.rectangle([cx * u + 1, cy * u + 1, (cx + 1) * u - 1, (cy + 1) * u - 1], fill=(225, 101, 57, 255))
    return img


emblem(512).save(f"{out}/branding/logo.png")
emblem(1024).save(f"{out}/branding/source-icon.png")


# ---- skin templates ---------------------------------------------------------
def box(img, u, v, w, h, dp, side, front=None, top=None, back=None):
    g = ImageDraw.Draw(img)
    fill = lambda x, y, ww, hh, c: g.rectangle([x, y, x + ww - 1, y + hh - 1], fill=c)
    fill(u + dp, v, w, dp, top or side)             # top
    fill(u + dp + w, v, w, dp, side)                # bottom
    fill(u, v + dp, dp, h, side)                    # right
    fill(u + dp, v + dp, w, h, front or side)       # front
    fill(u + dp + w, v + dp, dp, h, side)           # left
    fill(u + 2 * dp + w, v + dp, w, h, back or side)  # back


def skin(p):
    img = Image.new("RGBA", (64, 64), (0, 0, 0, 0))
    arm = 3 if p["variant"] == "slim" else 4
    box(img, 0, 0, 8, 8, 8, p["skin"], top=p["hair"], back=p["hair"])
    g = ImageDraw.Draw(img)
    g.rectangle([8, 8, 15, 9], fill=p["hair"])                       # fringe
    g.point([(9, 12), (10, 12), (13, 12), (14, 12)], fill=(255, 255, 255, 255))
    g.point([(10, 12), (13, 12)], fill=p["eyes"])
    g.rectangle([11, 14, 12, 14], fill=(150, 90, 80, 255))          # mouth
    box(img, 16, 16, 8, 12, 4, p["shirt"])
    box(img, 40, 16, arm, 12, 4, p["sleeve"])
    box(img, 32, 48, arm, 12, 4, p["sleeve"])
    g.rectangle([44, 28, 44 + arm - 1, 31], fill=p["skin"])         # hands
    g.rectangle([36, 60, 36 + arm - 1, 63], fill=p["skin"])
    box(img, 0, 16, 4, 12, 4, p["pants"])
    box(img, 16, 48, 4, 12, 4, p["pants"])
    for (u, v) in [(4, 28), (20, 60)]:
        g.rectangle([u, v, u + 3, v + 3], fill=p["shoes"])
    if p.get("hat"):
        box(img, 32, 0, 8, 8, 8, (0, 0, 0, 0), top=p["hat"])
        g.rectangle([40, 8, 47, 9], fill=p["hat"])
    if p.get("belt"):
        g.rectangle([20, 30, 27, 31], fill=p["belt"])
    if p.get("stripe"):
        g.rectangle([20, 20, 27, 21], fill=p["stripe"])
        g.rectangle([32, 20, 39, 21], fill=p["stripe"])
    return img


C = lambda h: tuple(int(h[i:i + 2], 16) for i in (1, 3, 5)) + (255,)
templates = [
    ("plain-tee", "Plain tee", "Энгийн цамц", "classic",
     dict(skin=C("#e0ac84"), hair=C("#4a3020"), eyes=C("#3a5a9a"), shirt=C("#3f7fbf"), sleeve=C("#3f7fbf"),
          pants=C("#2c3550"), shoes=C("#333333"))),
    ("steppe-rider", "Steppe rider", "Талын морьтон", "slim",
     dict(skin=C("#c98e64"), hair=C("#1c1410"), eyes=C("#2a1a10"), shirt=C("#2f6f9f"), sleeve=C("#2f6f9f"),
          pants=C("#5a3a22"), shoes=C("#3a2414"), belt=C("#e0b040"), hat=C("#b03a2e"))),
    ("miner", "Cave miner", "Агуйн уурхайчин", "classic",
     dict(skin=C("#d8a07a"), hair=C("#6a4a2a"), eyes=C("#2a2a2a"), shirt=C("#6a6a6a"), sleeve=C("#6a6a6a"),
          pants=C("#3a4a7a"), shoes=C("#2a1a10"), hat=C("#e8c030"), belt=C("#8a5a2a"))),
    ("space-cadet", "Space cadet", "Сансрын кадет", "slim",
     dict(skin=C("#f0c8a8"), hair=C("#d0a040"), eyes=C("#2a6a4a"), shirt=C("#e8e8f0"), sleeve=C("#e8e8f0"),
          pants=C("#c8c8d8"), shoes=C("#505868"), stripe=C("#e16539"))),
    ("forest-ranger", "Forest ranger", "Ойн манаач", "classic",
     dict(skin=C("#b87a52"), hair=C("#3a2a1a"), eyes=C("#2a4a2a"), shirt=C("#3f6a3a"), sleeve=C("#2f5a2a"),
          pants=C("#5a4a30"), shoes=C("#2a2010"), belt=C("#2a2010"))),
    ("sporty", "Sporty", "Спорт", "slim",
     dict(skin=C("#e8b890"), hair=C("#8a3a1a"), eyes=C("#3a3a6a"), shirt=C("#d83a3a"), sleeve=C("#d83a3a"),
          pants=C("#202020"), shoes=C("#f0f0f0"), stripe=C("#f0f0f0"))),
    ("wizard", "Little wizard", "Бяцхан шидтэн", "classic",
     dict(skin=C("#f0c8a0"), hair=C("#c8c8c8"), eyes=C("#4a2a8a"), shirt=C("#4a2a8a"), sleeve=C("#4a2a8a"),
          pants=C("#3a2070"), shoes=C("#2a1a40"), hat=C("#2a1a60"), belt=C("#e0c040"))),
    ("cozy-hoodie", "Cozy hoodie", "Дулаахан цамц", "slim",
     dict(skin=C("#d09070"), hair=C("#2a1a10"), eyes=C("#2a2a2a"), shirt=C("#8a6aa0"), sleeve=C("#8a6aa0"),
          pants=C("#404a5a"), shoes=C("#e0e0e0"), hat=C("#8a6aa0"))),
]

manifest = {
    "version": 1,
    "format": "64x64 RGBA PNG in the standard skin layout; variant names the arm model",
    "license": "Drawn for this launcher by its makers; free to use, change and share with the launcher.",
    "templates": [],
}
sheet = Image.new("RGBA", (2328, 324), (0, 0, 0, 0))


def paste_part(dst, src, sx, sy, w, h, dx, dy, k):
    part = src.crop((sx, sy, sx + w, sy + h)).resize((w * k, h * k), Image.NEAREST)
    dst.alpha_composite(part, (dx, dy))


for i, (tid, en, mn, variant, parts) in enumerate(templates):
    img = skin(dict(parts, variant=variant))
    img.save(f"{out}/skins/templates/{tid}.png")
    manifest["templates"].append({"id": tid, "name": {"en": en, "mn": mn}, "variant": variant, "file": f"{tid}.png"})
    k, arm = 9, (3 if variant == "slim" else 4)
    for view in (0, 1):
        ox = i * 291 + 4 + view * 145 + (4 - arm) * k
        oy = 18
        if view == 0:  # front faces
            layers = [(8, 8, 8, 8, arm, 0), (20, 20, 8, 12, arm, 8), (44, 20, arm, 12, 0, 8),
                      (36, 52, arm, 12, arm + 8, 8), (4, 20, 4, 12, arm, 20), (20, 52, 4, 12, arm + 4, 20),
                      (40, 8, 8, 8, arm, 0)]
        else:  # back faces
            layers = [(24, 8, 8, 8, arm, 0), (32, 20, 8, 12, arm, 8), (44 + 2 * arm, 20, arm, 12, arm + 8, 8),
                      (36 + 2 * arm, 52, arm, 12, 0, 8), (12, 20, 4, 12, arm + 4, 20),
                      (28, 52, 4, 12, arm, 20), (56, 8, 8, 8, arm, 0)]
        for (sx, sy, w, h, dx, dy) in layers:
            paste_part(sheet, img, sx, sy, w, h, ox + dx * k, oy + dy * k, k)
sheet.save(f"{out}/skins/templates/contact-sheet.png")
with open(f"{out}/skins/templates/manifest.json", "w", encoding="utf-8") as f:
    json.dump(manifest, f, ensure_ascii=False, indent=2)
    f.write("\n")
