// What Chromium draws, measured: the contrast of every visible text against
// what is behind it, of every control's outline against what is behind the
// control, and of the focus ring a keyboard user sees on each control. The
// colours are the computed ones, blended through their alpha and opacity over
// the backgrounds of the element's ancestors, as the page is composited.

export const TEXT_MINIMUM = 4.5;
export const CONTROL_MINIMUM = 3;

// Installed in the page as `window.__drawn`.
function installColourMath() {
  const parse = (text) => {
    const m = /rgba?\(([^)]+)\)/.exec(text ?? "");
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, under) => {
    const a = top.a + under.a * (1 - top.a);
    const mix = (k) => (top[k] * top.a + under[k] * under.a * (1 - top.a)) / a;
    return { r: mix("r"), g: mix("g"), b: mix("b"), a };
  };
  const opacity = (el) => {
    let o = 1;
    for (let n = el; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity);
    return o;
  };
  // What is drawn behind `el`, its own background included with `self`.
  const behind = (el, self) => {
    const chain = [];
    for (let n = self ? el : el.parentElement; n; n = n.parentElement) chain.unshift(n);
    let bg = { r: 255, g: 255, b: 255, a: 1 };
    for (const n of chain) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c && c.a > 0) bg = over({ ...c, a: c.a * opacity(n) }, bg);
    }
    return bg;
  };
  const luminance = ({ r, g, b }) => {
    const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  // `colour` (with `alpha` applied) as drawn over `bg`, against `bg`.
  const ratio = (colour, bg, alpha = 1) => {
    const drawn = over({ ...colour, a: colour.a * alpha }, bg);
    const [x, y] = [luminance(drawn), luminance(bg)];
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  // A drop-down's list box is the platform's own: where an entry has no
  // background of its own, the system canvas of the drop-down's colour scheme.
  const listBox = (option) => {
    const own = parse(getComputedStyle(option).backgroundColor);
    if (own?.a >= 1) return own;
    const probe = document.createElement("div");
    probe.style.colorScheme = getComputedStyle(option.closest("select")).colorScheme;
    probe.style.background = "Canvas";
    document.body.append(probe);
    const canvas = parse(getComputedStyle(probe).backgroundColor);
    probe.remove();
    return own?.a > 0 ? over(own, canvas) : canvas;
  };
  const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible";
  const name = (el) =>
    `${el.tagName.toLowerCase()}[${el.dataset.testid ?? ""}].${[...el.classList].join(".")}`;
  // Disabled controls are exempt: they say that they cannot be used.
  const exempt = (el) => el.closest("button:disabled, select:disabled, input:disabled");

  window.__drawn = {
    page() {
      const texts = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const el = node.parentElement;
        if (!node.textContent.trim() || el.closest("option") || !visible(el) || exempt(el)) continue;
        texts.push({
          what: `${name(el)} "${node.textContent.trim().slice(0, 40)}"`,
          ratio: ratio(parse(getComputedStyle(el).color), behind(el, true), opacity(el)),
        });
      }
      // A drop-down's own text, and its list box as the theme draws it.
      for (const select of document.querySelectorAll("select")) {
        if (!visible(select) || select.disabled) continue;
        texts.push({ what: name(select), ratio: ratio(parse(getComputedStyle(select).color), behind(select, true)) });
        for (const option of select.options) {
          texts.push({
            what: `option "${option.textContent}"`,
            ratio: ratio(parse(getComputedStyle(option).color), listBox(option)),
          });
        }
      }
      const controls = [];
      for (const el of document.querySelectorAll("button, select, input, [role=button], [role=switch], .seg, .tabs")) {
        // A segment is outlined by its group.
        if (!visible(el) || exempt(el) || el.parentElement.closest(".seg, .tabs")) continue;
        const style = getComputedStyle(el);
        const border = parse(style.borderTopColor);
        const fill = parse(style.backgroundColor);
        if (parseFloat(style.borderTopWidth) > 0 && border?.a > 0) {
          controls.push({ what: `${name(el)} border`, ratio: ratio(border, behind(el, false)) });
        } else if (fill?.a > 0) {
          controls.push({ what: `${name(el)} fill`, ratio: ratio(fill, behind(el, false)) });
        }
      }
      return { texts, controls };
    },
    // The focused control's ring, ratio 0 when it draws none.
    focus() {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const style = getComputedStyle(el);
      if (style.outlineStyle === "none" || parseFloat(style.outlineWidth) === 0) return { what: name(el), ratio: 0 };
      return { what: name(el), ratio: ratio(parse(style.outlineColor), behind(el, false)) };
    },
    // One element's text against what is drawn behind it.
    own(el) {
      const back = el.tagName === "OPTION" ? listBox(el) : behind(el, true);
      return ratio(parse(getComputedStyle(el).color), back);
    },
  };
}

async function math(page) {
  if (!(await page.evaluate(() => Boolean(window.__drawn)))) await page.evaluate(installColourMath);
}

// Everything on the page below its figure: [] when all is readable.
export async function unreadable(page) {
  await math(page);
  const { texts, controls } = await page.evaluate(() => window.__drawn.page());
  const low = (list, minimum) => list.filter((m) => m.ratio < minimum).map((m) => `${m.what} ${m.ratio.toFixed(2)}`);
  return [...low(texts, TEXT_MINIMUM), ...low(controls, CONTROL_MINIMUM)];
}

// Tabs through `steps` controls; answers the rings below their figure.
export async function faintFocusRings(page, steps) {
  await math(page);
  const faint = [];
  for (let i = 0; i < steps; i++) {
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => window.__drawn.focus());
    if (ring && ring.ratio < CONTROL_MINIMUM) faint.push(`${ring.what} ${ring.ratio.toFixed(2)}`);
  }
  return faint;
}

// The contrast of one element's text against what is drawn behind it.
export async function ownContrast(locator) {
  await math(locator.page());
  return locator.evaluate((el) => window.__drawn.own(el));
}
