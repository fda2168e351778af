// Page figures in headless Chromium (started by bench_page):
//  - time from navigation start to the server list rendered (and to the
//    library's 1,000 pinned mods rendered), over several navigations;
//  - bytes of the page files and of the API answers of one load;
//  - script time per operation-panel update: the panel's render alone, and
//    the whole main-thread script time per poll while a real download runs.
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(path.join(here, "..", "tests", "package.json"))("playwright-core");
const cfg = JSON.parse(process.argv[2]);

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"] });
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
const page = await context.newPage();
await page.addInitScript(() => {
  const seen = () => {
    if (!window.__serversAt && document.querySelector("#servers > .row")) window.__serversAt = performance.now();
    if (!window.__libraryAt && document.querySelector("#blueprints .heading-block")) window.__libraryAt = performance.now();
  };
  new MutationObserver(seen).observe(document, { childList: true, subtree: true });
});
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

// 1. Navigation to rendered lists; the first load also counts the bytes.
const files = {};
const apis = {};
const sizes = async (r) => {
  const u = new URL(r.url());
  try {
    const n = (await r.body()).length;
    if (u.pathname.startsWith("/api/")) apis[u.pathname] = n; else files[u.pathname] = n;
  } catch (e) { /* no body */ }
};
// Sizes from a load of their own: reading bodies through the driver slows
// the browser down, so the timed loads run without it.
page.on("response", sizes);
await page.goto(cfg.url);
await page.waitForFunction(() => window.__serversAt && window.__libraryAt, null, { timeout: 60000 });
page.off("response", sizes);
const serversAt = [];
const libraryAt = [];
const pageWork = [];  // rendered minus the last of the four answers it waits for
for (let i = 0; i < cfg.navigations; i++) {
  await page.goto(cfg.url);
  await page.waitForFunction(() => window.__serversAt && window.__libraryAt, null, { timeout: 60000 });
  const t = await page.evaluate(() => ({ s: window.__serversAt, l: window.__libraryAt, rows: document.querySelectorAll("#servers > .row").length,
    mods: document.querySelector("#blueprints .heading-block").textContent }));
  if (i === cfg.navigations - 1) {
    const res = await page.evaluate(() => performance.getEntriesByType("resource").map((e) =>
      new URL(e.name).pathname + " " + e.startTime.toFixed(0) + "→" + e.responseEnd.toFixed(0)));
    console.error("last load: " + t.rows + " rows, " + t.mods + "; answers (ms after navigation start): " + res.join(", "));
  }
  serversAt.push(t.s);
  pageWork.push(t.s - await page.evaluate(() => Math.max(...performance.getEntriesByType("resource")
    .filter((e) => ["/api/status", "/api/servers", "/api/blueprints", "/api/operation"].includes(new URL(e.name).pathname))
    .map((e) => e.responseEnd))));
  libraryAt.push(t.l);
}
const pageBytes = Object.values(files).reduce((a, b) => a + b, 0);
const apiBytes = Object.values(apis).reduce((a, b) => a + b, 0);

// 2. The panel's render alone: a downloading record, bytes moving each time.
const render = await page.evaluate(() => {
  const base = { state: "running", stage: "downloading", message: "Downloading Emberfall World Overhaul…",
    bytesTotal: 67108864, overallBytesTotal: 134217728, itemName: "Emberfall World Overhaul", itemIndex: 1, itemCount: 2,
    retryTenantSlug: "cinder-demo", retryServerSlug: "bench-server-250" };
  const n = 2000;
  const t0 = performance.now();
  for (let i = 0; i < n; i++) {
    window.cindervale.renderOperation(Object.assign({}, base, { bytesDone: i * 30000, overallBytesDone: i * 30000 }));
  }
  const per = (performance.now() - t0) / n;
  window.cindervale.renderOperation({ state: "idle" });
  return per;
});

// 3. The real 750 ms poll during a slowed download: main-thread script time
// per answer of /api/operation (fetch, JSON parse, render).
const cdp = await context.newCDPSession(page);
await cdp.send("Performance.enable");
await page.goto(cfg.url);
await page.waitForFunction(() => window.__serversAt && window.__libraryAt, null, { timeout: 60000 });
await page.locator("#servers > .row").filter({ hasText: cfg.slowServer }).first().locator("button").click();
await page.waitForFunction(() => /^\d+%$/.test(document.getElementById("opBadge").textContent), null, { timeout: 60000 });
let polls = 0;
page.on("response", (r) => { if (new URL(r.url()).pathname === "/api/operation") polls++; });
const metric = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
const before = await metric();
await page.waitForTimeout(9000);
const after = await metric();
const pollScriptMs = polls ? ((after.ScriptDuration - before.ScriptDuration) * 1000) / polls : NaN;
await page.click("#cancelOperation");
await page.waitForFunction(() => document.getElementById("opBadge").textContent === "SAFE", null, { timeout: 60000 });
await browser.close();

const out = {
  serversRenderedMs: { median: +median(serversAt).toFixed(1), max: +Math.max(...serversAt).toFixed(1), runs: serversAt.length },
  pageWorkMs: { median: +median(pageWork).toFixed(1), max: +Math.max(...pageWork).toFixed(1) },
  libraryRenderedMs: { median: +median(libraryAt).toFixed(1), max: +Math.max(...libraryAt).toFixed(1) },
  pageFilesBytes: pageBytes, pageFiles: files, apiBytes, apis,
  panelRenderMs: +render.toFixed(4), pollScriptMsPerUpdate: +pollScriptMs.toFixed(3), polls,
};
console.log(`navigation to server list rendered (500 servers): median ${out.serversRenderedMs.median} ms, max ${out.serversRenderedMs.max} ms over ${serversAt.length} loads (goal < 300 ms)`);
console.log(`  of which the page's own work after the last answer (parse, render 500 rows): median ${out.pageWorkMs.median} ms, max ${out.pageWorkMs.max} ms`);
console.log(`navigation to library rendered (1,000 pinned mods): median ${out.libraryRenderedMs.median} ms, max ${out.libraryRenderedMs.max} ms`);
console.log(`page files: ${pageBytes} bytes = ${(pageBytes / 1024).toFixed(1)} KiB uncompressed (goal < 100 KiB); API answers of one load: ${(apiBytes / 1024).toFixed(1)} KiB`);
console.log(`operation panel update: render ${out.panelRenderMs} ms; whole poll (fetch, parse, render) ${out.pollScriptMsPerUpdate} ms script time over ${polls} polls (goal < 2 ms)`);
console.log(JSON.stringify(out));
