// Cross-site requests against the local server from a real browser.
//
// Usage: node cross_origin.mjs '{"target":"http://127.0.0.1:P","evil":"http://127.0.0.1:Q/",
//                                "rebound":"http://rebound.test:P","profile":"/tmp/dir"}'
// Prints one JSON object: what each attempt from the other origin got, what
// the page served under a rebound name got, and every answer the browser saw
// from the local server.
import { chromium } from "playwright-core";

const cfg = JSON.parse(process.argv[2]);
const browser = await chromium.launchPersistentContext(cfg.profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",
    // A name that resolves to the loopback address, as after DNS rebinding.
    "--host-resolver-rules=MAP rebound.test 127.0.0.1",
  ],
});
const seen = [];
browser.on("response", (r) => {
  const req = r.request();
  if (r.url().includes(":" + new URL(cfg.target).port + "/")) {
    seen.push({ method: req.method(), url: r.url(), status: r.status() });
  }
});

const page = await browser.newPage();
await page.goto(cfg.evil);

// From the other origin: with and without the action header, CORS and no-cors.
const crossSite = await page.evaluate(async (target) => {
  const out = [];
  const body = JSON.stringify({ tenantSlug: "cinder", serverSlug: "alpha" });
  async function attempt(name, path, init) {
    try {
      const r = await fetch(target + path, init);
      let text = null;
      try { text = await r.text(); } catch (e) { text = null; }
      out.push({ name, outcome: "answered", type: r.type, status: r.status, body: text });
    } catch (e) {
      out.push({ name, outcome: "blocked", error: String(e) });
    }
  }
  const action = (a) => ({ "X-Cindervale-Action": a, "Content-Type": "application/json" });
  await attempt("connect with action", "/api/connect", { method: "POST", headers: action("prepare-and-join"), body });
  await attempt("connect without action", "/api/connect", { method: "POST", body });
  await attempt("connect without action, no-cors", "/api/connect",
                { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" }, body });
  await attempt("quit with action", "/api/quit", { method: "POST", headers: action("close-launcher") });
  await attempt("quit without action", "/api/quit", { method: "POST" });
  await attempt("quit without action, no-cors", "/api/quit", { method: "POST", mode: "no-cors" });
  await attempt("read status", "/api/status", {});
  await attempt("read operation", "/api/operation", {});
  return out;
}, cfg.target);

// A form posted across sites (no header can be added to it).
await page.evaluate((target) => {
  const f = document.createElement("form");
  f.method = "POST";
  f.action = target + "/api/quit";
  f.target = "sink";
  const frame = document.createElement("iframe");
  frame.name = "sink";
  document.body.append(frame, f);
  f.submit();
}, cfg.target);
await page.waitForTimeout(500);

// The same origin under a name that now resolves to the loopback address.
const rebound = {};
const nav = await page.goto(cfg.rebound + "/");
rebound.page = { status: nav.status(), body: await nav.text() };
rebound.requests = await page.evaluate(async () => {
  const out = [];
  for (const [path, action] of [["/api/connect", "prepare-and-join"], ["/api/quit", "close-launcher"],
                                ["/api/operation", null]]) {
    const init = action ? { method: "POST", headers: { "X-Cindervale-Action": action },
                            body: JSON.stringify({ tenantSlug: "cinder", serverSlug: "alpha" }) } : {};
    try {
      const r = await fetch(path, init);
      out.push({ path, status: r.status, body: await r.text() });
    } catch (e) {
      out.push({ path, error: String(e) });
    }
  }
  return out;
});

await browser.close();
console.log(JSON.stringify({ crossSite, rebound, seen }));
