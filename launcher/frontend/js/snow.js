// Falling snow on a canvas that follows the window's size. With `still` one
// frame is drawn and nothing moves.
const FLAKES = 70;
const FRAME_MS = 33;

export function startSnow(canvas, still) {
  const g = canvas.getContext('2d');
  let dpr = window.devicePixelRatio || 1;
  const rnd = (a, b) => a + Math.random() * (b - a);
  const flakes = Array.from({ length: FLAKES }, () => ({
    x: Math.random(),
    y: Math.random(),
    r: rnd(0.6, 2.4),
    step: rnd(0.00025, 0.00085),
    phase: rnd(0, 6.28),
    alpha: rnd(0.15, 0.55),
  }));

  function fit() {
    dpr = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.round(window.innerWidth * dpr));
    canvas.height = Math.max(1, Math.round(window.innerHeight * dpr));
  }

  function draw() {
    g.clearRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = '#f2ead8';
    for (const f of flakes) {
      g.globalAlpha = f.alpha;
      g.beginPath();
      g.arc(f.x * canvas.width, f.y * canvas.height, f.r * dpr, 0, Math.PI * 2);
      g.fill();
    }
    g.globalAlpha = 1;
  }

  function move() {
    for (const f of flakes) {
      f.y += f.step;
      f.phase += 0.01;
      f.x += Math.sin(f.phase) * 0.00018 + 0.00008;
      if (f.y > 1.02) {
        f.y = -0.02;
        f.x = Math.random();
      }
      if (f.x > 1.02) f.x = -0.02;
    }
  }

  window.addEventListener('resize', () => {
    fit();
    draw();
  });
  // Sized and first drawn in a frame after the first: reading the window's
  // size while the page is still being built would lay it out before its
  // first view is in, and the canvas's first frame (its buffer made, every
  // flake drawn) would hold up the frame that shows that view.
  let last = 0;
  const frame = (t) => {
    if (!still) requestAnimationFrame(frame);
    if (document.hidden || t - last < FRAME_MS) return;
    last = t;
    move();
    draw();
  };
  requestAnimationFrame(() =>
    requestAnimationFrame((t) => {
      fit();
      draw();
      last = t;
      if (!still) requestAnimationFrame(frame);
    }),
  );
}
