// The two browsers the page walk runs in, behind one page interface.
//
// Chromium is Debian's, driven through playwright-core. Firefox is Debian's
// firefox-esr, driven through WebDriver BiDi by puppeteer-core (Playwright's
// Firefox is a patched build of its own). page.mjs is written against
// Playwright's page and locator; for Firefox, FirefoxPage gives the part of
// that interface the walk uses, with the same meaning: locators are resolved
// afresh on every use, single-element actions are strict (more than one match
// is an error), and actions wait up to 30 s for their element (clicks also
// for it to be visible and enabled). What the walk does not use is left out,
// and anything else a walk-through calls fails it loudly.
const TIMEOUT = 30000;

export async function launch(engine, { viewport }) {
  if (engine === "chromium") return launchChromium(viewport);
  if (engine === "firefox") return launchFirefox(viewport);
  throw new Error("unknown browser " + engine);
}

async function launchChromium(viewport) {
  const { chromium } = await import("playwright-core");
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--font-render-hinting=none"],
  });
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  return { browser, context, page };
}

async function launchFirefox(viewport) {
  const { default: puppeteer } = await import("puppeteer-core");
  // puppeteer-core makes a fresh profile (with its prefs against updates and
  // other background traffic) and removes it when the browser closes.
  const browser = await puppeteer.launch({
    browser: "firefox",
    protocol: "webDriverBiDi",
    executablePath: "/usr/bin/firefox-esr",
    headless: true,
    defaultViewport: viewport,
  });
  // The tab Firefox starts with never gets the focus in headless mode (no
  // element would match :focus); a tab opened over WebDriver does.
  const initial = await browser.pages();
  const page = new FirefoxPage(await browser.newPage());
  for (const p of initial) await p.close();
  const context = {
    waitForEvent() { throw new Error("new windows are not followed in the Firefox walk"); },
  };
  return { browser, context, page };
}

const pattern = (v) => (v instanceof RegExp ? { re: v.source, flags: v.flags } : { text: String(v) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs in the page: resolves a locator's steps and does one thing with the
// result. Self-contained, as it is sent to the page as source text.
function inPage(steps, op, arg) {
  const norm = (s) => (s || "").replace(/\s+/g, " ").trim();
  const matches = (p, s) => (p.re !== undefined ? new RegExp(p.re, p.flags).test(s)
    : norm(s).toLowerCase().includes(norm(p.text).toLowerCase()));
  const rendered = (el) => {
    const st = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    return st.visibility !== "hidden" && r.width > 0 && r.height > 0;
  };
  const role = (el) => {
    const explicit = el.getAttribute("role");
    if (explicit) return explicit.split(/\s+/)[0];
    const tag = el.localName;
    if (tag === "button") return "button";
    if (tag === "input" && ["button", "submit", "reset", "image"].includes(el.type)) return "button";
    if (tag === "a" && el.hasAttribute("href")) return "link";
    return "";
  };
  const accessibleName = (el) => {
    const by = el.getAttribute("aria-labelledby");
    if (by) return by.split(/\s+/).map((id) => (document.getElementById(id) || {}).textContent || "").join(" ");
    if (el.hasAttribute("aria-label")) return el.getAttribute("aria-label");
    if (el.localName === "input") return el.value;
    return el.textContent;
  };
  const resolve = (list, from) => {
    let found = from;
    for (const s of list) {
      if (s.css !== undefined) {
        const seen = new Set();
        for (const root of found) for (const el of root.querySelectorAll(s.css)) seen.add(el);
        found = [...seen].sort((a, b) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
      } else if (s.role !== undefined) {
        const seen = new Set();
        for (const root of found) {
          for (const el of root.querySelectorAll("*")) {
            if (role(el) !== s.role || el.closest("[aria-hidden=true]") || !rendered(el)) continue;
            if (s.name && !matches(s.name, accessibleName(el))) continue;
            seen.add(el);
          }
        }
        found = [...seen];
      } else if (s.hasText !== undefined) {
        found = found.filter((el) => matches(s.hasText, el.textContent));
      } else if (s.has !== undefined) {
        found = found.filter((el) => resolve(s.has, [el]).length > 0);
      } else if (s.nth !== undefined) {
        found = found.slice(s.nth, s.nth + 1);
      }
    }
    return found;
  };
  const all = resolve(steps, [document]);
  if (op === "count") return all.length;
  if (op === "allTextContents") return all.map((el) => el.textContent);
  if (op === "isVisible") {
    if (all.length > 1) throw new Error("strict mode violation: " + all.length + " elements");
    return all.length === 1 && rendered(all[0]);
  }
  if (all.length > 1) throw new Error("strict mode violation: " + all.length + " elements");
  const el = all[0];
  if (op === "element") return el || null;
  if (!el) return { missing: true };
  const disabled = () => el.disabled === true || !!el.closest("fieldset[disabled]");
  switch (op) {
    case "textContent": return { value: el.textContent };
    case "getAttribute": return { value: el.getAttribute(arg) };
    case "inputValue": return { value: el.value };
    case "isEnabled": return { value: !disabled() };
    case "actionable": return { value: rendered(el) && !disabled() };
    case "fill":
    case "select":
      el.focus();
      el.value = arg;
      el.dispatchEvent(new Event("input", { bubbles: true }));
      if (op === "select") el.dispatchEvent(new Event("change", { bubbles: true }));
      return { value: true };
    default: throw new Error("unknown operation " + op);
  }
}

class FirefoxLocator {
  constructor(page, steps) {
    this._page = page;
    this._steps = steps;
  }
  _with(...steps) { return new FirefoxLocator(this._page, [...this._steps, ...steps]); }
  locator(css, opts = {}) { return this._with({ css }).filter(opts); }
  filter({ has, hasText } = {}) {
    const steps = [];
    if (hasText !== undefined) steps.push({ hasText: pattern(hasText) });
    if (has !== undefined) steps.push({ has: has._steps });
    return this._with(...steps);
  }
  getByRole(role, { name } = {}) { return this._with({ role, name: name === undefined ? undefined : pattern(name) }); }
  first() { return this._with({ nth: 0 }); }
  nth(n) { return this._with({ nth: n }); }

  _eval(op, arg) { return this._page._raw.evaluate(inPage, this._steps, op, arg); }
  // Waits for one element and answers op about it.
  async _wait(op, arg, until = () => true) {
    const end = Date.now() + TIMEOUT;
    let last = "no element";
    for (;;) {
      const r = await this._eval(op, arg);
      if (!r.missing && until(r.value)) return r.value;
      if (!r.missing) last = "not ready";
      if (Date.now() > end) throw new Error(op + " timed out after " + TIMEOUT + " ms (" + last + "): " + JSON.stringify(this._steps));
      await sleep(50);
    }
  }
  async _handle() {
    await this._wait("actionable", undefined, (ready) => ready);
    const h = await this._page._raw.evaluateHandle(inPage, this._steps, "element");
    const el = h.asElement();
    if (!el) throw new Error("the element went away: " + JSON.stringify(this._steps));
    return el;
  }

  count() { return this._eval("count"); }
  allTextContents() { return this._eval("allTextContents"); }
  isVisible() { return this._eval("isVisible"); }
  async isHidden() { return !await this.isVisible(); }
  textContent() { return this._wait("textContent"); }
  getAttribute(name) { return this._wait("getAttribute", name); }
  inputValue() { return this._wait("inputValue"); }
  isEnabled() { return this._wait("isEnabled"); }
  async isDisabled() { return !await this.isEnabled(); }
  async fill(value) {
    await this._wait("actionable", undefined, (ready) => ready);
    await this._wait("fill", value);
  }
  async selectOption(value) {
    await this._wait("actionable", undefined, (ready) => ready);
    await this._wait("select", value);
  }
  async click() { await (await this._handle()).click(); }
  async focus() {
    await this._wait("textContent");
    const h = await this._page._raw.evaluateHandle(inPage, this._steps, "element");
    await h.asElement().focus();
  }
  async screenshot(opts) { await (await this._handle()).screenshot(opts); }
}

class FirefoxPage {
  constructor(raw) {
    this._raw = raw;
    this.keyboard = raw.keyboard;
  }
  on(event, fn) {
    if (event === "console") {
      // Playwright's name for console.warn.
      this._raw.on("console", (m) => fn({
        type: () => (m.type() === "warn" ? "warning" : m.type()), text: () => m.text(), location: () => m.location(),
      }));
    } else {
      this._raw.on(event, fn);
    }
  }
  addInitScript(fn) { return this._raw.evaluateOnNewDocument(fn); }
  goto(url) { return this._raw.goto(url); }
  reload() { return this._raw.reload(); }
  evaluate(fn, arg) { return arg === undefined ? this._raw.evaluate(fn) : this._raw.evaluate(fn, arg); }
  $$eval(sel, fn) { return this._raw.$$eval(sel, fn); }
  waitForTimeout(ms) { return sleep(ms); }
  waitForResponse(pred) { return this._raw.waitForResponse(pred); }
  setViewportSize({ width, height }) { return this._raw.setViewport({ width, height }); }
  screenshot(opts) { return this._raw.screenshot(opts); }

  locator(css, opts) { return new FirefoxLocator(this, []).locator(css, opts); }
  getByRole(role, opts) { return new FirefoxLocator(this, []).getByRole(role, opts); }
  click(sel) { return this.locator(sel).click(); }
  fill(sel, v) { return this.locator(sel).fill(v); }
  selectOption(sel, v) { return this.locator(sel).selectOption(v); }
  focus(sel) { return this.locator(sel).focus(); }
  textContent(sel) { return this.locator(sel).textContent(); }
  getAttribute(sel, name) { return this.locator(sel).getAttribute(name); }
  inputValue(sel) { return this.locator(sel).inputValue(); }
  isEnabled(sel) { return this.locator(sel).isEnabled(); }
  isDisabled(sel) { return this.locator(sel).isDisabled(); }
  get request() { throw new Error("page.request is not available in the Firefox walk"); }
}
