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
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"] });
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
// Chromium's own timing of every request of the current load: asked for →
// request sent → first byte → last byte (ms after navigation start), and
// whether it waited for a new connection.
const waterfall = () => page.evaluate(() => performance.getEntriesByType("resource").map((e) => {
  const f = (v) => v.toFixed(0);
  const conn = e.connectEnd > e.connectStart ? " (new connection)" : "";
  return new URL(e.name).pathname + " " + f(e.startTime) + "→" + f(e.requestStart) + "→" + f(e.responseStart) + "→" +
    f(e.responseEnd) + conn;
}));
const answered = (paths) => page.evaluate((p) => Math.max(...performance.getEntriesByType("resource")
  .filter((e) => p.includes(new URL(e.name).pathname)).map((e) => e.responseEnd)), paths);

// `cold`: the browser cache off, so every load downloads the page files as on
// a first visit; otherwise a reopened page that may revalidate them.
const cdpNet = await context.newCDPSession(page);
await cdpNet.send("Network.enable");
async function loads(n, cold) {
  await cdpNet.send("Network.setCacheDisabled", { cacheDisabled: cold });
  const r = { serversAt: [], libraryAt: [], pageWork: [], libraryAfterAnswer: [], duplicated: new Set(), waterfall: [], rows: 0, mods: "" };
  for (let i = 0; i < n; i++) {
    await page.goto(cfg.url);
    await page.waitForFunction(() => window.__serversAt && window.__libraryAt, null, { timeout: 60000 });
    const t = await page.evaluate(() => ({ s: window.__serversAt, l: window.__libraryAt, rows: document.querySelectorAll("#servers > .row").length,
      mods: document.querySelector("#blueprints .heading-block").textContent }));
    r.rows = t.rows;
    r.mods = t.mods;
    if (i === n - 1) r.waterfall = await waterfall();
    // Every read asked for once: a preload the script did not take over
    // shows as a second request for the same path.
    const twice = await page.evaluate(() => {
      const c = {};
      for (const e of performance.getEntriesByType("resource")) c[new URL(e.name).pathname] = (c[new URL(e.name).pathname] || 0) + 1;
      return Object.keys(c).filter((k) => c[k] > 1);
    });
    twice.forEach((p) => r.duplicated.add(p));
    r.serversAt.push(t.s);
    r.libraryAt.push(t.l);
    r.pageWork.push(t.s - await answered(["/api/status", "/api/servers", "/api/blueprints", "/api/operation"]));
    r.libraryAfterAnswer.push(t.l - await answered(["/api/library-mods"]));
  }
  return r;
}
const cold = await loads(cfg.navigations, true);
const warm = await loads(cfg.navigations, false);
console.error("last cold load: " + cold.rows + " rows, " + cold.mods + "; requests (ms after navigation start: asked → sent → " +
  "first byte → last byte):\n  " + cold.waterfall.join("\n  "));
console.error("last reopened load:\n  " + warm.waterfall.join("\n  "));
// What a reopened page transferred for its three files: only headers when
// they were revalidated (304).
const reopened = await page.evaluate(() => [performance.getEntriesByType("navigation")[0], ...performance.getEntriesByType("resource")]
  .filter((e) => { const p = new URL(e.name).pathname; return p === "/" || p.startsWith("/web/"); })
  .map((e) => ({ path: new URL(e.name).pathname, transferBytes: e.transferSize, bodyBytes: e.decodedBodySize })));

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

const stats = (a) => ({ median: +median(a).toFixed(1), max: +Math.max(...a).toFixed(1), runs: a.length });
const out = {
  serversRenderedMs: stats(cold.serversAt),
  pageWorkMs: stats(cold.pageWork),
  libraryRenderedMs: stats(cold.libraryAt),
  libraryAfterAnswerMs: stats(cold.libraryAfterAnswer),
  reopened: { serversRenderedMs: stats(warm.serversAt), libraryRenderedMs: stats(warm.libraryAt), files: reopened },
  requestedTwice: [...cold.duplicated, ...warm.duplicated],
  waterfall: cold.waterfall,
  pageFilesBytes: pageBytes, pageFiles: files, apiBytes, apis,
  panelRenderMs: +render.toFixed(4), pollScriptMsPerUpdate: +pollScriptMs.toFixed(3), polls,
};
console.log(`navigation to server list rendered (500 servers): median ${out.serversRenderedMs.median} ms, max ${out.serversRenderedMs.max} ms over ${out.serversRenderedMs.runs} loads (goal < 300 ms)`);
console.log(`  of which the page's own work after the last answer (parse, render 500 rows): median ${out.pageWorkMs.median} ms, max ${out.pageWorkMs.max} ms`);
console.log(`navigation to library rendered (1,000 pinned mods): median ${out.libraryRenderedMs.median} ms, max ${out.libraryRenderedMs.max} ms`);
console.log(`  of which after the library-mods answer arrived: median ${out.libraryAfterAnswerMs.median} ms, max ${out.libraryAfterAnswerMs.max} ms (goal <= 100 ms)`);
console.log(`reopened page (browser cache on): server list median ${out.reopened.serversRenderedMs.median} ms, library median ${out.reopened.libraryRenderedMs.median} ms; ` +
  `transferred: ${reopened.map((r) => r.path + " " + r.transferBytes + " B for " + r.bodyBytes + " B").join(", ")}`);
if (out.requestedTwice.length) console.log(`asked for twice in one load (a preload not taken over): ${out.requestedTwice.join(", ")}`);
console.log(`page files: ${pageBytes} bytes = ${(pageBytes / 1024).toFixed(1)} KiB uncompressed (goal < 100 KiB); API answers of one load: ${(apiBytes / 1024).toFixed(1)} KiB`);
console.log(`operation panel update: render ${out.panelRenderMs} ms; whole poll (fetch, parse, render) ${out.pollScriptMsPerUpdate} ms script time over ${polls} polls (goal < 2 ms)`);
console.log(JSON.stringify(out));
