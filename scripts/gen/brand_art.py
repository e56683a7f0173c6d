#!/usr/bin/python3
"""Paints the launcher's logo and background art into launcher/frontend/brand/img/.

Run from anywhere with the system Python (needs numpy and Pillow) and cwebp on PATH:

    /usr/bin/python3 scripts/gen/brand_art.py [--png DIR]

Everything is procedural and seeded, so a run reproduces the committed files for
the same numpy, Pillow and cwebp. The images are painted as PNG in a temporary
folder (or DIR with --png, to look at them) and then encoded as WebP: lossy at
quality 80 for the backgrounds, lossless with alpha for the logo. The outputs
are committed; the build only embeds them.

The backgrounds keep their bright parts (aurora, moon, sun glow, stones) right of
centre: the page darkens the left side and sets its text there.
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image, ImageDraw

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "launcher", "frontend", "brand", "img")
W = 1920


# ---------------------------------------------------------------- noise helpers

def hexrgb(s):
    s = s.lstrip("#")
    return np.array([int(s[i:i + 2], 16) for i in (0, 2, 4)], np.float32) / 255.0


def resize_f(a, w, h):
    """Smoothly resamples a float array (bicubic), the basis of the value noise."""
    return np.asarray(Image.fromarray(a.astype(np.float32), "F").resize((w, h), Image.BICUBIC))


def noise2(rng, h, w, cell, octaves=5, gain=0.5, stretch=(1.0, 1.0)):
    """Fractal value noise in about [-1, 1]; `stretch` (sy, sx) elongates the cells."""
    total = np.zeros((h, w), np.float32)
    amp, norm = 1.0, 0.0
    for _ in range(octaves):
        gh = max(2, int(h / (cell * stretch[0])) + 3)
        gw = max(2, int(w / (cell * stretch[1])) + 3)
        grid = rng.uniform(-1, 1, (gh, gw)).astype(np.float32)
        total += amp * resize_f(grid, w, h)
        norm += amp
        amp *= gain
        cell = max(1.0, cell / 2)
    return total / norm


def noise1(rng, n, cell, octaves=6, gain=0.5, ridged=False):
    """Fractal 1-D noise in about [-1, 1]; ridged folds each octave for sharp peaks."""
    total = np.zeros(n, np.float32)
    amp, norm = 1.0, 0.0
    for _ in range(octaves):
        pts = rng.uniform(-1, 1, (1, int(n / cell) + 4)).astype(np.float32)
        o = resize_f(pts, n, 1)[0]
        if ridged:
            o = 1.0 - 2.0 * np.abs(o)
        total += amp * o
        norm += amp
        amp *= gain
        cell = max(1.0, cell / 2)
    return total / norm


def gradient(h, stops):
    """A vertical colour ramp: stops are (position 0..1 from the top, "#rrggbb")."""
    y = np.linspace(0, 1, h, dtype=np.float32)
    pos = [p for p, _ in stops]
    cols = np.stack([hexrgb(c) for _, c in stops])
    out = np.stack([np.interp(y, pos, cols[:, k]) for k in range(3)], -1)
    return np.repeat(out[:, None, :], W, 1).astype(np.float32)


def glow(h, w, cx, cy, rx, ry, power=2.0):
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    d2 = ((xx - cx) / rx) ** 2 + ((yy - cy) / ry) ** 2
    return np.exp(-d2 ** (power / 2.0)).astype(np.float32)


def mix(img, colour, alpha):
    """Blends a colour (or image) over img by alpha (a 2-D map or scalar)."""
    a = alpha[..., None] if np.ndim(alpha) == 2 else alpha
    return img * (1 - a) + np.asarray(colour, np.float32) * a


def add_light(img, colour, amount):
    return img + np.asarray(colour, np.float32) * amount[..., None]


def stars(rng, h, w, count, limit_y, bright=1.0):
    """A star field above limit_y (a per-column row or a number), soft and varied."""
    layer = np.zeros((h, w), np.float32)
    ys = (rng.random(count) ** 1.6 * h).astype(int)
    xs = rng.integers(0, w, count)
    mag = rng.random(count) ** 4 * 0.9 + 0.08
    lim = limit_y if np.ndim(limit_y) else np.full(w, limit_y)
    keep = ys < lim[xs] - 6
    layer[ys[keep], xs[keep]] = mag[keep] * bright
    core = blur(layer, 0.6)
    halo = blur(layer, 2.2)
    return np.clip(core * 3.0 + halo * 4.0, 0, 1.2)


def ridge_mask(h, w, line, soft=0.7):
    """Anti-aliased coverage of the area below a ridge line (one row per column)."""
    yy = np.arange(h, dtype=np.float32)[:, None]
    return np.clip((yy - line[None, :]) / soft + 0.5, 0, 1)


def ridge_layer(img, rng, line, base, haze, haze_amt, rim=None, rim_px=3.0, tex=0.05,
                snow=None, rim_amt=0.6):
    """Paints one range of hills below `line`: body colour fading into haze with
    distance, a lit rim along its crest and a little rock texture."""
    h, w = img.shape[:2]
    cover = ridge_mask(h, w, line)
    yy = np.arange(h, dtype=np.float32)[:, None]
    depth = np.clip((yy - line[None, :]) / 260.0, 0, 1)
    body = np.broadcast_to(hexrgb(base), (h, w, 3)).copy()
    # Darker further below the crest, as the light comes from the sky.
    body *= (1.0 - 0.35 * depth)[..., None]
    t = noise2(rng, h, w, 60, 5, 0.55, (0.5, 1.0))
    body *= (1.0 + tex * t)[..., None]
    if snow is not None:
        col, amount = snow
        streak = noise2(rng, h, w, 26, 4, 0.6, (1.3, 0.6))
        cap = np.clip((1 - depth * 5) * 0.9 + streak * 0.6 - 0.1, 0, 1) * amount
        body = mix(body, hexrgb(col), cap * np.clip(1 - depth * 3, 0, 1))
    body = mix(body, hexrgb(haze), haze_amt)
    if rim is not None:
        d = yy - line[None, :]
        # The light catches some stretches of the crest more than others.
        along = np.clip(0.55 + 0.6 * noise1(rng, w, 140, 4), 0.1, 1.0) * rim_amt
        r = np.exp(-np.clip(d, 0, None) / rim_px) * (d > -1) * along[None, :]
        body = body + hexrgb(rim) * r[..., None]
    return mix(img, body, cover)


def firs(rng, h, w, line, count, x_range, height):
    """Coverage of spruce silhouettes standing on a ridge line: tiered
    triangles drawn at 4x and reduced, so their edges stay soft."""
    k = 4
    hi = Image.new("L", (w * k, h * k), 0)
    d = ImageDraw.Draw(hi)
    xs = np.sort(rng.uniform(x_range[0], x_range[1], count))
    for x in xs:
        hgt = height * rng.uniform(0.45, 1.0)
        base = line[int(np.clip(x, 0, w - 1))] + 3
        tiers = 4
        for t in range(tiers):
            top = base - hgt * (1 - t / (tiers + 0.5))
            bot = base - hgt * (0.55 - t * 0.17) * (t < tiers - 1) - 0 * t
            half = hgt * 0.2 * (1 - t / (tiers + 1.0)) + hgt * 0.05
            d.polygon([(x * k, top * k), ((x + half) * k, bot * k), ((x - half) * k, bot * k)],
                      fill=255)
        d.rectangle([(x - hgt * 0.025) * k, (base - hgt * 0.3) * k, (x + hgt * 0.025) * k,
                     (base + 4) * k], fill=255)
    return np.asarray(hi.resize((w, h), Image.LANCZOS), np.float32) / 255.0


def finish(img, rng, left_shade=0.25, grain=0.012):
    """Darkens the text side a little, adds grain against banding, returns 8-bit RGB."""
    h, w = img.shape[:2]
    x = np.linspace(0, 1, w, dtype=np.float32)
    shade = 1.0 - left_shade * np.clip(1 - x / 0.55, 0, 1) ** 1.5
    img = img * shade[None, :, None]
    # Vignette at the edges keeps the eye right of centre.
    v = glow(h, w, w * 0.62, h * 0.45, w * 0.75, h * 0.9, 2.0)
    img = img * (0.78 + 0.22 * v)[..., None]
    img = img + rng.normal(0, grain, img.shape[:2])[..., None].astype(np.float32)
    img = img + rng.uniform(-0.5, 0.5, img.shape).astype(np.float32) / 255.0
    return np.clip(img * 255.0 + 0.5, 0, 255).astype(np.uint8)


def _box(a, r, axis):
    """Running mean of width 2r+1 along an axis, edges held."""
    pad = [(0, 0)] * a.ndim
    pad[axis] = (r + 1, r)
    c = np.cumsum(np.pad(a, pad, mode="edge"), axis=axis, dtype=np.float64)
    n = a.shape[axis]
    hi = np.take(c, np.arange(2 * r + 1, 2 * r + 1 + n), axis=axis)
    lo = np.take(c, np.arange(0, n), axis=axis)
    return ((hi - lo) / (2 * r + 1)).astype(np.float32)


def blur(a, sigma):
    """Gaussian-like blur of a 2-D map or an image: three box passes per axis."""
    a = np.asarray(a, np.float32)
    if sigma < 1.0:
        # Too small for boxes: a 3-tap kernel per axis.
        wgt = np.exp(-1.0 / (2 * sigma * sigma))
        for ax in (0, 1):
            a = (a + wgt * (np.roll(a, 1, ax) + np.roll(a, -1, ax))) / (1 + 2 * wgt)
        return a
    r = max(1, int(round(np.sqrt(4 * sigma * sigma + 1) / 2)))
    for ax in (0, 1):
        for _ in range(3):
            a = _box(a, r, ax)
    return a


# ---------------------------------------------------------------- backgrounds

def bg_aurora():
    rng = np.random.default_rng(1101)
    h, w = 837, W
    img = gradient(h, [(0, "#04060b"), (0.45, "#0a1017"), (0.72, "#1a1a1f"), (0.8, "#2b2119")])
    x = np.arange(w, dtype=np.float32)

    # Aurora: curtains hanging from a wavering line, sharp lower hem, long fade upward,
    # folded into vertical rays.
    curtain = np.zeros((h, w), np.float32)
    tint = np.zeros((h, w), np.float32)
    yy = np.arange(h, dtype=np.float32)[:, None]
    for k, (base_y, amp, strength, x0, x1) in enumerate(
            [(400, 80, 1.0, 0.30, 1.05), (300, 60, 0.5, 0.45, 1.05), (450, 40, 0.35, 0.12, 0.6)]):
        hem = base_y + amp * noise1(rng, w, 700, 4, 0.45) + 25 * noise1(rng, w, 90, 3)
        d = hem[None, :] - yy  # above the hem: positive
        body = np.where(d >= 0, np.exp(-d / (110 + 60 * k)), np.exp(d / 22.0))
        rays = noise2(rng, h, w, 10, 4, 0.55, (30.0, 1.0)) * 0.5 + 0.5
        rays = np.clip(rays * 1.4 - 0.15, 0, 1)
        span = np.clip((x / w - x0) / 0.18, 0, 1) * np.clip((x1 - x / w) / 0.18, 0, 1)
        pulse = 0.6 + 0.4 * (noise1(rng, w, 250, 3) * 0.5 + 0.5)
        layer = body * (0.35 + 0.65 * rays) * (span * pulse)[None, :] * strength
        curtain += layer
        tint += layer * np.clip(d / 220.0, 0, 1)
    curtain = blur(curtain, 1.2)
    tint = np.clip(blur(tint, 3) / (curtain + 1e-3), 0, 1)
    green, violet = hexrgb("#3fcf94"), hexrgb("#8a5bb0")
    col = green[None, None, :] * (1 - tint[..., None]) + violet[None, None, :] * tint[..., None]
    img = img + col * (curtain * 0.55)[..., None]
    # The aurora's light on the sky around it.
    img = add_light(img, hexrgb("#1d6b58"), blur(curtain, 40) * 0.35)

    far = 560 - 90 * noise1(rng, w, 420, 6, 0.5, True) + 40 * noise1(rng, w, 900, 2)
    img = img + stars(rng, h, w, 2600, far)[..., None] * (1 - np.clip(curtain, 0, 1) * 0.6)[..., None] * hexrgb("#e9e4d6")
    img = ridge_layer(img, rng, far, "#181d22", "#1d2227", 0.25, rim="#5aa98c", rim_px=2.5,
                      snow=("#62727a", 0.4))
    mid = 650 - 90 * noise1(rng, w, 380, 6, 0.52, True) + 30 * noise1(rng, w, 1200, 2)
    img = ridge_layer(img, rng, mid, "#101316", "#15171a", 0.2, rim="#3c7263", rim_px=2.0,
                      snow=("#3e4a50", 0.35))
    near = 745 + 40 * noise1(rng, w, 300, 6, 0.5) - 60 * np.clip(1 - x / 700, 0, 1)
    img = ridge_layer(img, rng, near, "#0b0b0c", "#0b0b0c", 0.0, tex=0.1)
    # A stand of spruce on the near ridge, thinning out towards the text side.
    trees = np.maximum(firs(rng, h, w, near, 70, (w * 0.45, w), 95),
                       firs(rng, h, w, near, 14, (0, w * 0.45), 55))
    img = mix(img, hexrgb("#0a0a0b"), trees)
    # Warm lift at the horizon behind the ranges.
    img = add_light(img, hexrgb("#3a2616"), glow(h, w, w * 0.78, 620, 700, 90) * 0.5)
    return finish(img, rng)


def bg_vista():
    rng = np.random.default_rng(2202)
    h, w = 836, W
    img = gradient(h, [(0, "#0b0c14"), (0.3, "#1b1620"), (0.52, "#4a2c26"), (0.62, "#8a5334"),
                       (0.68, "#b8783f")])
    sun_x, sun_y = w * 0.74, 560
    img = add_light(img, hexrgb("#f0b060"), glow(h, w, sun_x, sun_y, 520, 210) * 0.45)
    img = add_light(img, hexrgb("#ffd890"), glow(h, w, sun_x, sun_y, 90, 50) * 0.5)
    # High thin clouds lit from below.
    cl = noise2(rng, h, w, 180, 6, 0.55, (0.25, 1.0)) * 0.5 + 0.5
    band = np.exp(-((np.arange(h) - 300) / 110.0) ** 2)[:, None]
    clouds = np.clip(cl * 1.8 - 0.9, 0, 1) * band
    img = mix(img, hexrgb("#5b3a35"), clouds * 0.55)
    img = add_light(img, hexrgb("#d08850"), clouds * glow(h, w, sun_x, 300, 900, 400) * 0.35)
    img = img + stars(rng, h, w, 700, 260, 0.6)[..., None] * hexrgb("#e8dcc4") * 0.6

    x = np.arange(w, dtype=np.float32)
    layers = [
        (520, 60, "#6e4638", "#a46a45", 0.55, "#b87a48"),
        (575, 70, "#4d3230", "#7c4f3b", 0.45, "#b07040"),
        (635, 80, "#33232a", "#553634", 0.35, "#a8683f"),
        (700, 80, "#221820", "#2e2024", 0.2, "#6e4530"),
        (770, 60, "#120d11", "#151014", 0.0, None),
    ]
    for i, (base_y, amp, col, haze, ha, rim) in enumerate(layers):
        line = (base_y - amp * noise1(rng, w, 520 - i * 60, 6, 0.5, i < 3)
                + 30 * noise1(rng, w, 1400, 2))
        img = ridge_layer(img, rng, line, col, haze, ha, rim=rim, rim_px=2.5 + i * 0.5,
                          tex=0.04 + 0.02 * i)
        # Mist pooling in the valley behind the next range.
        mist = np.exp(-((np.arange(h)[:, None] - (line[None, :] + 40)) / 30.0) ** 2)
        img = add_light(img, hexrgb(haze), mist * (0.12 - 0.02 * i) * (i < 4))
    return finish(img, rng)


def bg_fjord():
    rng = np.random.default_rng(3303)
    h, w = 836, W
    water_y = 520
    sky = gradient(h, [(0, "#070a10"), (0.35, "#141a24"), (0.55, "#3a3035"), (0.62, "#7a5238")])
    sky = add_light(sky, hexrgb("#e0a060"), glow(h, w, w * 0.68, water_y, 420, 120) * 0.45)
    sky = sky + stars(rng, h, w, 1400, 380, 0.8)[..., None] * hexrgb("#e8e4dc")
    x = np.arange(w, dtype=np.float32) / w

    scene = sky
    # The far end of the fjord: low hazy ridges at the waterline.
    far = water_y - 40 - 35 * (noise1(rng, w, 300, 6, 0.5, True) * 0.5 + 0.5)
    scene = ridge_layer(scene, rng, far, "#4a3a3a", "#6a4a3c", 0.45, rim="#c08050", rim_px=2)
    # Cliff walls closing in from both sides, the right one nearer and higher.
    left = (water_y - 330 * np.clip(1 - x / 0.48, 0, 1) ** 0.8
            - 70 * noise1(rng, w, 260, 6, 0.55, True) * np.clip(1 - x / 0.55, 0, 1)
            - 25 * noise1(rng, w, 60, 4, 0.5) * np.clip(1 - x / 0.5, 0, 1))
    right = (water_y - 380 * np.clip((x - 0.8) / 0.2 + 0.35, 0, 1) ** 0.7
             - 45 * noise1(rng, w, 160, 6, 0.55, True) * np.clip((x - 0.78) / 0.1, 0, 1))
    mid = (water_y - 150 * np.clip(1 - np.abs(x - 0.49) / np.where(x < 0.49, 0.11, 0.19), 0, 1) ** 1.3
           - 20 * noise1(rng, w, 120, 6, 0.5, True))
    scene = ridge_layer(scene, rng, np.minimum(mid, water_y - 2), "#2a2226", "#3d2e2c", 0.35,
                        rim="#8a5a3c", rim_px=2, snow=("#6a6064", 0.3))
    scene = ridge_layer(scene, rng, np.minimum(left, water_y - 1), "#161417", "#1c1718", 0.1,
                        rim="#4a3a34", rim_px=1.5, tex=0.09, snow=("#3a3a40", 0.35))
    scene = ridge_layer(scene, rng, np.minimum(right, water_y - 1), "#121013", "#161214", 0.05,
                        rim="#a06a40", rim_px=2, tex=0.1, snow=("#4a4448", 0.45))
    # Streaked rock and ledges on the cliff faces, not on the sky.
    cliffs = np.maximum.reduce([ridge_mask(h, w, np.minimum(l, water_y - 1))
                                for l in (left, right, mid)])
    cliffs[water_y:] = 0
    stri = noise2(rng, h, w, 14, 3, 0.5, (12.0, 1.0)) + 0.6 * noise2(rng, h, w, 30, 3, 0.5, (0.15, 1.0))
    scene = scene * (1 + 0.12 * stri * cliffs)[..., None]

    # Water: the scene mirrored at the waterline, broken by ripples and darkened.
    img = scene.copy()
    depth = np.arange(h - water_y, dtype=np.float32)
    ripple = noise2(rng, h - water_y, w, 24, 4, 0.5, (0.12, 1.0))
    src_y = water_y - 1 - depth[:, None] - ripple * (2 + depth[:, None] * 0.06)
    src_y = np.clip(src_y, 0, water_y - 1)
    y0 = np.floor(src_y).astype(int)
    f = (src_y - y0)[..., None]
    xs = np.arange(w)[None, :]
    refl = scene[y0, xs] * (1 - f) + scene[np.minimum(y0 + 1, water_y - 1), xs] * f
    refl = blur(refl, 1.2)
    fade = (0.7 - 0.3 * np.clip(depth / (h - water_y), 0, 1))[:, None, None]
    water = refl * fade + hexrgb("#0a0c10") * (1 - fade) * 0.6
    # Glints on the water under the light.
    gl = np.clip(noise2(rng, h - water_y, w, 6, 2, 0.5, (0.2, 1.0)) * 2.2 - 1.1, 0, 1)
    gl *= glow(h - water_y, w, w * 0.68, 0, 280, 200)
    water = add_light(water, hexrgb("#f0c080"), gl * 0.5)
    img[water_y:] = water
    img = add_light(img, hexrgb("#e0a060"), glow(h, w, w * 0.68, water_y, 500, 8) * 0.12)
    return finish(img, rng)


def bg_snow():
    rng = np.random.default_rng(4404)
    h, w = 893, W
    img = gradient(h, [(0, "#05070c"), (0.4, "#0e131c"), (0.6, "#1d2330"), (0.66, "#2c2a30")])
    mx, my = w * 0.78, 170
    img = add_light(img, hexrgb("#c8d2e0"), glow(h, w, mx, my, 420, 300, 1.2) * 0.16)
    img = add_light(img, hexrgb("#dfe6ee"), glow(h, w, mx, my, 120, 120) * 0.22)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    r = np.hypot(xx - mx, yy - my)
    disc = np.clip(38 - r + 0.5, 0, 1)
    craters = noise2(rng, h, w, 14, 3, 0.5) * 0.08
    img = mix(img, hexrgb("#ece6d8") * 1.0, disc * 0.95)
    img = img - (disc * np.clip(craters, 0, 1))[..., None]
    # Thin clouds drifting over the moon's light.
    cl = np.clip((noise2(rng, h, w, 220, 6, 0.55, (0.3, 1.0)) * 0.5 + 0.5) * 2 - 1.05, 0, 1)
    cl *= np.exp(-((np.arange(h) - 230) / 140.0) ** 2)[:, None]
    img = mix(img, hexrgb("#30343e"), cl * 0.45)
    img = add_light(img, hexrgb("#c0c8d4"), cl * glow(h, w, mx, my, 500, 300) * 0.25)
    img = img + stars(rng, h, w, 1800, 520, 0.8)[..., None] * hexrgb("#e6e8ee") * (1 - glow(h, w, mx, my, 500, 400))[..., None]

    far = 520 - 70 * noise1(rng, w, 460, 6, 0.5, True)
    img = ridge_layer(img, rng, far, "#3a4150", "#303644", 0.4, rim="#9aa6b8", rim_px=2,
                      snow=("#8a94a6", 0.85))
    mid = 585 - 40 * noise1(rng, w, 380, 6, 0.5, True)
    img = ridge_layer(img, rng, mid, "#262b36", "#242934", 0.2, rim="#7a8496", rim_px=2,
                      snow=("#6a7486", 0.8))
    # The snowfield: drifts in perspective, wider and further apart nearer the
    # viewer, each crest lit on its moon side and shading off behind.
    horizon = 625
    field = gradient(h, [(0, "#4c525e"), (0.7, "#4c525e"), (0.8, "#3a3f4a"), (1.0, "#20232a")])
    shade = np.zeros((h, w), np.float32)
    for i in range(14):
        z = 1.0 / (i + 1.3)
        crest = horizon + 6 + 240 * (1 - z) ** 2.4 * (1 + 0.25 * i / 14)
        crest = crest + (5 + 55 * (1 - z) ** 1.5) * noise1(rng, w, 260 + 60 * i, 4, 0.45)
        d = yy - crest[None, :]
        width = 3 + 16 * (1 - z) ** 2
        lit = np.exp(-np.clip(-d, 0, None) / (width * 1.6)) * (d <= 0)
        dark = np.exp(-np.clip(d, 0, None) / width) * (d > 0)
        shade += 0.22 * lit - 0.28 * dark
    shade = blur(shade, 1.0) * (0.8 + 0.3 * noise2(rng, h, w, 140, 4, 0.5))
    field = field * (1 + shade)[..., None]
    # Wind-ripples, fine and soft.
    ripple = noise2(rng, h, w, 18, 3, 0.5, (0.3, 1.0))
    field = field * (1 + 0.035 * ripple)[..., None]
    lit = glow(h, w, mx, 660, 700, 170)
    field = add_light(field, hexrgb("#aeb6c4"), lit * 0.16)
    sparkle = (rng.random((h, w)) > 0.9994) * rng.random((h, w)) * (yy > 640)
    field = field + blur(sparkle.astype(np.float32), 0.6)[..., None] * 2.0 * hexrgb("#e8ecf2")
    line = 625 + 12 * noise1(rng, w, 500, 4)
    img = mix(img, field, ridge_mask(h, w, line, 1.0))
    # A distant warm light: a hall across the snow.
    lx, ly = w * 0.6, line[int(w * 0.6)] + 6
    img = add_light(img, hexrgb("#f0a050"), glow(h, w, lx, ly, 60, 14) * 0.35)
    img = add_light(img, hexrgb("#ffd090"), glow(h, w, lx, ly, 4, 2.5) * 1.2)
    # The near drift's shadow along the bottom.
    img = img * (1 - 0.5 * np.clip((yy - 760) / 133, 0, 1))[..., None]
    return finish(img, rng, grain=0.010)


def bg_barrow():
    rng = np.random.default_rng(5505)
    h, w = 837, W
    img = gradient(h, [(0, "#08080d"), (0.35, "#17121a"), (0.58, "#4a2620"), (0.68, "#a2542c"),
                       (0.72, "#c8773a")])
    gx = w * 0.7
    img = add_light(img, hexrgb("#e89050"), glow(h, w, gx, 600, 800, 180) * 0.35)
    cl = noise2(rng, h, w, 160, 6, 0.55, (0.22, 1.0)) * 0.5 + 0.5
    clouds = np.clip(cl * 2.0 - 1.0, 0, 1) * np.exp(-((np.arange(h) - 420) / 90.0) ** 2)[:, None]
    img = mix(img, hexrgb("#3a2224"), clouds * 0.6)
    img = add_light(img, hexrgb("#f0a060"), clouds * glow(h, w, gx, 470, 700, 120) * 0.4)
    img = img + stars(rng, h, w, 900, 330, 0.7)[..., None] * hexrgb("#ece2cc")

    x = np.arange(w, dtype=np.float32)
    far = 590 + 22 * noise1(rng, w, 500, 6, 0.5)
    img = ridge_layer(img, rng, far, "#3a2420", "#6a3a28", 0.45, rim="#e09050", rim_px=2)
    # The mound: a long low hump, right of centre.
    cxm = w * 0.7
    u = (x - cxm) / 470
    mound = (665 - 130 * np.clip(1 - u ** 2, 0, 1) ** 0.8 * (1 - 0.12 * u)
             - 10 * noise1(rng, w, 160, 5) * np.clip(1 - u ** 2, 0, 1))
    ground = 690 + 15 * noise1(rng, w, 400, 5)
    # Rough grass along the crest rather than a drawn curve.
    line = np.minimum(mound, ground) - 2.5 * np.abs(noise1(rng, w, 4, 2))
    img = ridge_layer(img, rng, line, "#150e0e", "#1a1110", 0.0, rim="#b06a3a", rim_px=2.2,
                      tex=0.12)

    # Standing stones on the crown, black against the glow, leaning a little.
    hi = Image.new("L", (w * 4, h * 4), 0)
    d = ImageDraw.Draw(hi)
    # dx from the mound's centre, height, width, lean (pixels at the top).
    stones = [(-250, 58, 30, 5), (-160, 104, 40, -4), (-62, 160, 48, 2), (40, 166, 44, -2),
              (128, 120, 46, 6), (215, 70, 34, -7), (290, 40, 30, 2)]
    for dx, sh, sw, lean in stones:
        sx = cxm + dx
        top = line[int(sx)]
        jag = rng.uniform(-0.12, 0.12, 8)
        outline = [(-0.5, 0.1), (-0.52 + jag[0], -0.45), (-0.42 + jag[1], -0.82 + jag[2]),
                   (-0.15 + jag[3], -1.0), (0.2 + jag[4], -0.97 + jag[5] * 0.5),
                   (0.46, -0.72 + jag[6]), (0.52 + jag[7] * 0.4, -0.3), (0.5, 0.1)]
        pts = [((sx + fx * sw + lean * -fy) * 4, (top + 8 + fy * sh) * 4) for fx, fy in outline]
        d.polygon(pts, fill=255)
    # A capstone across the two tallest: the barrow's gate.
    ta, tb = cxm - 62, cxm + 40
    ya = line[int(ta)] + 8 - 160 + 3
    yb = line[int(tb)] + 8 - 166 + 3
    d.polygon([((ta - 30) * 4, (ya - 6) * 4), ((tb + 28) * 4, (yb - 10) * 4),
               ((tb + 26) * 4, (yb + 22) * 4), ((ta - 28) * 4, (ya + 24) * 4)], fill=255)
    mask = np.asarray(hi.resize((w, h), Image.LANCZOS), np.float32) / 255.0
    # Each stone's edge facing the glow catches a little light.
    edge = np.clip(mask - np.roll(mask, 2, axis=1), 0, 1)
    img = mix(img, hexrgb("#0d0909") * (1 + 0.2 * noise2(rng, h, w, 8, 3)[..., None]), mask)
    img = add_light(img, hexrgb("#d08850"), edge * 0.35)
    # Ground haze in front of the mound.
    yy = np.arange(h, dtype=np.float32)[:, None]
    haze = np.exp(-((yy - 700) / 40) ** 2) * (noise2(rng, h, w, 200, 4, 0.5, (0.3, 1.0)) * 0.4 + 0.6)
    img = add_light(img, hexrgb("#5a3426"), haze * 0.25)
    img = img * (1 - 0.45 * np.clip((yy - 720) / 117, 0, 1))[..., None]
    return finish(img, rng)


# ---------------------------------------------------------------- logo

def logo():
    """A heater shield with a broad V under a four-pointed north star, in a
    bronze-gold gradient; drawn at 4x and reduced for clean edges."""
    s, k = 384, 4
    n = s * k
    c = n / 2

    def shield(inset):
        # Flat top with clipped corners, straight sides, curving to a point.
        top, side, bottom = 36 * k + inset, 52 * k + inset, 356 * k - inset * 1.35
        pts = [(side + 18 * k, top), (n - side - 18 * k, top), (n - side, top + 18 * k),
               (n - side, 170 * k)]
        for t in np.linspace(0, 1, 40)[1:]:
            # A quadratic curve from the side to the point.
            x = (1 - t) ** 2 * (n - side) + 2 * (1 - t) * t * (n - side) + t * t * c
            y = (1 - t) ** 2 * 170 * k + 2 * (1 - t) * t * 290 * k + t * t * bottom
            pts.append((x, y))
        right = pts[3:]
        left = [(n - x, y) for x, y in reversed(right)]
        return pts[:3] + right + left[1:] + [(side, top + 18 * k)]

    gold = Image.new("L", (n, n), 0)
    dark = Image.new("L", (n, n), 0)
    dg, dd = ImageDraw.Draw(gold), ImageDraw.Draw(dark)
    dg.polygon(shield(0), fill=255)
    dg.polygon(shield(16 * k), fill=0)
    dg.polygon(shield(24 * k), fill=255)  # thin inner frame
    dg.polygon(shield(30 * k), fill=0)
    dd.polygon(shield(2 * k), fill=255)

    # The V: two broad blades meeting low, with notched outer tips.
    vt, vb = 132 * k, 300 * k
    ow, iw = 92 * k, 34 * k  # outer and inner half-width at the top
    dg.polygon([(c - ow, vt), (c - ow + 56 * k, vt), (c, vb - 70 * k), (c + ow - 56 * k, vt),
                (c + ow, vt), (c + 6 * k, vb), (c - 6 * k, vb)], fill=255)
    # Split the V down the middle of each blade for an engraved, rune-like cut.
    for sgn in (-1, 1):
        x0 = c + sgn * (ow - 28 * k)
        dg.line([(x0, vt + 14 * k), (c + sgn * 8 * k, vb - 40 * k)], fill=0, width=5 * k)
        # Serif bars on the tips.
        dg.polygon([(c + sgn * (ow + 10 * k), vt - 12 * k), (c + sgn * (ow - 66 * k), vt - 12 * k),
                    (c + sgn * (ow - 66 * k), vt), (c + sgn * (ow + 10 * k), vt)], fill=255)
    # The north star above the V.
    sy, r1, r2 = 92 * k, 30 * k, 8 * k
    star = []
    for i in range(8):
        a = -np.pi / 2 + i * np.pi / 4
        r = r1 if i % 2 == 0 else r2
        if i in (2, 6):
            r = r1 * 0.8
        star.append((c + r * np.cos(a), sy + r * np.sin(a)))
    dg.polygon(star, fill=255)

    gold_a = np.asarray(gold.resize((s, s), Image.LANCZOS), np.float32) / 255.0
    dark_a = np.asarray(dark.resize((s, s), Image.LANCZOS), np.float32) / 255.0
    gold_a, dark_a = np.clip(gold_a, 0, 1), np.clip(dark_a, 0, 1)

    y = np.linspace(0, 1, s, dtype=np.float32)
    stops = [(0.0, "#f0cf8a"), (0.5, "#d9ad62"), (1.0, "#b8864b")]
    ramp = np.stack([np.interp(y, [p for p, _ in stops], [hexrgb(h)[k_] for _, h in stops])
                     for k_ in range(3)], -1)
    col = np.repeat(ramp[:, None, :], s, 1)
    # A diagonal sheen and a faint bevel: lighter on edges facing up-left.
    xx, yy = np.meshgrid(y, y)
    col = col * (1 + 0.12 * np.exp(-((xx + yy - 0.8) / 0.18) ** 2))[..., None]
    bevel = gold_a - np.roll(np.roll(gold_a, 2, 0), 2, 1)
    col = col + 0.18 * np.clip(bevel, 0, 1)[..., None] - 0.22 * np.clip(-bevel, 0, 1)[..., None]

    field = np.broadcast_to(hexrgb("#14110d"), (s, s, 3)).copy()
    field = add_light(field, hexrgb("#3a2a18"), glow(s, s, s / 2, s * 0.4, s * 0.35, s * 0.4) * 0.6)
    field_a = dark_a * 0.88
    # A soft dark halo keeps the edge legible on bright parts of the art.
    halo = blur(np.maximum(gold_a, dark_a), 4) * 0.45

    a = gold_a + (1 - gold_a) * field_a
    rgb = (col * gold_a[..., None] + field * (field_a * (1 - gold_a))[..., None]) / np.maximum(a, 1e-6)[..., None]
    a_all = a + (1 - a) * halo
    rgb = rgb * (a / np.maximum(a_all, 1e-6))[..., None]
    out = np.dstack([np.clip(rgb, 0, 1) * 255 + 0.5, np.clip(a_all, 0, 1) * 255 + 0.5])
    return out.astype(np.uint8)


# ---------------------------------------------------------------- output

BACKGROUNDS = [
    ("bg-aurora", bg_aurora, (1920, 837)),
    ("bg-vista", bg_vista, (1920, 836)),
    ("bg-fjord", bg_fjord, (1920, 836)),
    ("bg-snow", bg_snow, (1920, 893)),
    ("bg-barrow", bg_barrow, (1920, 837)),
]


def encode(png, webp, lossless):
    args = ["cwebp", "-quiet", "-metadata", "none", "-m", "6"]
    args += ["-lossless", "-exact"] if lossless else ["-q", "80", "-sharp_yuv", "-af"]
    subprocess.run(args + [png, "-o", webp], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--png", help="keep the painted PNGs in this folder")
    ap.add_argument("--only", help="paint only this image (name without extension)")
    args = ap.parse_args()
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        work = args.png or tmp
        os.makedirs(work, exist_ok=True)
        jobs = [(n, f, sz) for n, f, sz in BACKGROUNDS] + [("logo", logo, (384, 384))]
        for name, paint, size in jobs:
            if args.only and name != args.only:
                continue
            pixels = paint()
            assert (pixels.shape[1], pixels.shape[0]) == size, (name, pixels.shape)
            png = os.path.join(work, name + ".png")
            Image.fromarray(pixels, "RGBA" if pixels.shape[2] == 4 else "RGB").save(png)
            webp = os.path.join(OUT, name + ".webp")
            encode(png, webp, name == "logo")
            print(f"{name}.webp {size[0]}x{size[1]} {os.path.getsize(webp)} bytes")


if __name__ == "__main__":
    sys.exit(main())
