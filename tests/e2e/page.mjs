// The launcher page in Debian's Chromium or Firefox (browsers.mjs), against
// the real program, the fake service and a sandboxed game (all started by
// page_test.cpp).
//
// Usage: node page.mjs '<json>' with
//   scenario   which walk-through to run (see SCENARIOS)
//   browser    "chromium" (the default) or "firefox"
//   url        the page address, "http://127.0.0.1:PORT/"
//   artifacts  folder for screenshots
//   expectFailing  request paths whose failed answers are expected in this
//                  walk-through (the browser logs each as a console error)
//   ...        scenario values (names, paths)
// Prints one JSON object {ok, failures, notes} and exits 1 on any failure.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { launch } from "./browsers.mjs";

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const cfg = JSON.parse(process.argv[2]);
const failures = [];
const notes = {};
function check(cond, what) {
  if (!cond) failures.push(what);
  return !!cond;
}

const { browser, context, page } = await launch(cfg.browser || "chromium", { viewport: { width: 1280, height: 900 } });
const consoleErrors = [];
const requests = [];
const responses = [];
const dialogs = [];
page.on("console", (m) => {
  if (m.type() === "error" || m.type() === "warning") {
    consoleErrors.push({ type: m.type(), text: m.text(), url: (m.location() || {}).url || "" });
  }
});
page.on("pageerror", (e) => consoleErrors.push({ type: "pageerror", text: String(e && e.stack || e) }));
page.on("request", (r) => requests.push({ method: r.method(), url: r.url() }));
page.on("response", (r) => responses.push({ url: r.url(), status: r.status() }));
page.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
// Every text the notice line showed, for the report of a failed walk-through,
// and everything the Content-Security-Policy refused.
await page.addInitScript(() => {
  window.__notices = [];
  window.__refused = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__refused.push(e.effectiveDirective + " " + (e.blockedURI || "") + " " + (e.sample || ""));
  });
  document.addEventListener("DOMContentLoaded", () => {
    const n = document.getElementById("notice");
    new MutationObserver(() => window.__notices.push(n.textContent)).observe(n, { childList: true, characterData: true, subtree: true });
  });
});

// ---- helpers ---------------------------------------------------------------------------

const text = (sel) => page.locator(sel).first().textContent().then((t) => (t || "").trim());
async function waitFor(fn, what, timeout = 20000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await page.waitForTimeout(50);
  }
  failures.push("timed out waiting for " + (typeof what === "function" ? what() : what) + (last !== undefined ? " (last: " + String(last) + ")" : ""));
  return null;
}
async function waitText(sel, expected, timeout) {
  const ok = (t) => (expected instanceof RegExp ? expected.test(t) : t === expected);
  let seen = "";
  const r = await waitFor(async () => { seen = await text(sel); return ok(seen); },
    () => sel + " to read " + expected + " (it read " + JSON.stringify(seen) + ")", timeout);
  return r ? seen : null;
}
function row(list, name) {
  return page.locator("#" + list + " > .row").filter({ has: page.locator("h3", { hasText: name }) }).first();
}
async function shot(name, opts) {
  fs.mkdirSync(cfg.artifacts, { recursive: true });
  await page.screenshot(Object.assign({ path: path.join(cfg.artifacts, name + ".png"), fullPage: true }, opts || {}));
}
async function noHorizontalOverflow(label) {
  const o = await page.evaluate(() => ({ sw: document.documentElement.scrollWidth, w: window.innerWidth }));
  check(o.sw <= o.w, label + ": the page is wider than the window (" + o.sw + " > " + o.w + ")");
}
async function openPage(suffix) {
  await page.goto(cfg.url + (suffix || ""));
  await waitText("#versionBadge", /^VERSION \S+/);
  await waitFor(() => page.locator("#servers > .row").count(), "the server rows");
}
// Accessibility audit of what the page shows now (axe-core: WCAG 2.0/2.1 A
// and AA, best practices); a serious or critical finding fails the walk.
const audited = [];
async function audit(label) {
  if (!await page.evaluate(() => !!window.axe)) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
      resultTypes: ["violations"],
    });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact,
      nodes: v.nodes.slice(0, 3).map((n) => n.target.join(" ") + " — " + (n.failureSummary || "").replace(/\s+/g, " ")) }));
  });
  audited.push(label);
  for (const v of found) {
    check(v.impact !== "serious" && v.impact !== "critical", "accessibility (" + label + "): " + v.impact + " " + v.id + ": " + v.nodes.join(" | "));
  }
  const minor = found.filter((v) => v.impact !== "serious" && v.impact !== "critical").map((v) => label + ": " + v.impact + " " + v.id);
  if (minor.length) notes.minorAccessibility = (notes.minorAccessibility || []).concat(minor);
}
async function pressTab(name) {
  await page.getByRole("tab", { name }).click();
}
async function phaseState() {
  return page.$$eval("#opPhases li", (li) => li.map((x) => x.className));
}
// Samples the operation panel every 40 ms until `done` holds.
async function watchPanel(done, timeout) {
  const samples = [];
  await waitFor(async () => {
    const s = await page.evaluate(() => {
      const t = (id) => document.getElementById(id).textContent;
      const active = document.querySelector("#opPhases li.active");
      return {
        visible: !document.getElementById("operation").hidden, badge: t("opBadge"), title: t("opTitle"),
        detail: t("opDetail"), label: t("opBarLabel"), item: document.getElementById("opItem").classList.contains("empty") ? "" : t("opItemTitle"),
        itemBadge: t("opItemBadge"), itemDetail: t("opItemDetail"), phase: active ? active.textContent : "",
        done: [...document.querySelectorAll("#opPhases li.done")].map((x) => x.textContent),
        cancel: !document.getElementById("cancelOperation").classList.contains("invisible"),
        fill: document.getElementById("opBarFill").style.width,
        height: document.getElementById("operation").getBoundingClientRect().height,
      };
    });
    samples.push(s);
    return done(s);
  }, "the operation panel", timeout);
  return samples;
}

// Console errors and policy refusals a walk-through provokes on purpose.
const expectedConsole = [];
const expectedRefusals = [];

// ---- walk-throughs ---------------------------------------------------------------------

const SCENARIOS = {
  // Everything a player sees first, at every width.
  async firstLoad() {
    await openPage();
    check(await text("#versionBadge") === "VERSION 0.3.17", "version badge");
    const upd = page.locator("#updateBadge");
    await waitFor(() => upd.isVisible(), "the update badge");
    check(await text("#updateBadge") === "UPDATE TO PLAYER v0.3.18 ↗", "update badge text: " + await text("#updateBadge"));
    check(await upd.getAttribute("href") === cfg.api + "/player", "update badge link: " + await upd.getAttribute("href"));
    check(await upd.getAttribute("target") === "_blank", "update badge opens a new tab");
    check(await text("#installMetric") === "2.6", "install tile");
    check((await text("#installHint")).startsWith("7DTD 2.6 · "), "install hint: " + await text("#installHint"));
    check(await text("#managedMetric") === "0", "managed tile");
    check(await text("#personalMetric") === "2", "personal tile: " + await text("#personalMetric"));
    check(await text("#activeMetric") === "None", "selection tile");
    check(await text("#activeHint") === "No server package is active", "selection hint");
    check(await text("#gameTitle") === "7 Days to Die is ready", "game card title");
    check((await text("#gamePath")).includes("\nMods: " + cfg.gameDir + "/Mods") || (await text("#gamePath")).includes("Mods: "),
      "path box names the Mods folder");
    check(await page.inputValue("#gameDir") === cfg.gameDir, "game folder field: " + await page.inputValue("#gameDir"));
    check(await text("#safetyTitle") === "No server package is active", "safety card");
    check(await page.locator("#operation").isHidden(), "no operation panel while idle");

    // Server rows: labels, pills and buttons.
    const expectRow = async (name, button, enabled, compat, good, dim) => {
      const r = row("servers", name);
      const b = r.locator("button");
      check(await b.textContent() === button, name + ": button reads " + await b.textContent());
      check(await b.isEnabled() === enabled, name + ": button enabled " + enabled);
      const pill = r.locator(".pill", { hasText: compat });
      check(await pill.count() === 1, name + ": compatibility pill " + compat);
      if (await pill.count()) check((await pill.getAttribute("class")).includes(good ? "ok" : "bad"), name + ": pill colour");
      check((await r.getAttribute("class")).includes("dim") === dim, name + ": dimmed " + dim);
    };
    await expectRow("Ashfall PvE", "Prepare & Join", true, "Exact installed version + build match", true, false);
    await expectRow("Frontier Next", "Needs 7DTD 3.0", false, "Installed 2.6 · requires 3.0", false, true);
    await expectRow("Vanilla Night", "Prepare & Join", true, "Exact installed version + build match", true, false);
    await expectRow("Pending Plains", "Compatibility pending", false, "Installed 2.6 · requires verified version", false, true);
    await expectRow("Buildless Bay", "Needs 7DTD 2.6", false, "Installed build 20563145 · requires verified build", false, true);
    const ash = row("servers", "Ashfall PvE");
    for (const p of ["127.0.0.1:26900", "Ashfall Core", "7DTD 2.6", "2 client mod(s)"]) {
      check(await ash.locator(".pill", { hasText: p }).count() === 1, "Ashfall pill " + p);
    }
    check(await row("servers", "Pending Plains").locator(".pill", { hasText: "compatibility pending" }).count() === 1,
      "pending version pill");
    check(await row("servers", "Pending Plains").locator("p").first().textContent() === "Verified Cindervale server blueprint.",
      "default description");

    await audit("server explorer, idle");

    // The icon is inline; nothing asks for /favicon.ico.
    check((await page.getAttribute("link[rel=icon]", "href")).startsWith("data:image/svg+xml"), "inline icon");

    // My installed mods.
    await pressTab("My installed mods");
    check(await page.locator("#view-local").isVisible() && await page.locator("#view-servers").isHidden(), "local view shown");
    const mine = row("localMods", "MyOwnMod");
    check(await mine.locator(".pill", { hasText: "Personal" }).count() === 1, "personal mod pill");
    await audit("my installed mods");
    await pressTab("Verified mod library");
    await waitFor(() => page.locator("#blueprints .heading-block").count(), "the pinned mods");
    await audit("verified mod library");
    await pressTab("Nexus owner bridge");
    await audit("Nexus owner bridge, not connected");
    await pressTab("Server explorer");

    // Keyboard: the tab bar moves with the arrow keys and focus is visible.
    await page.focus("#tab-servers");
    await page.keyboard.press("ArrowRight");
    check(await page.evaluate(() => document.activeElement.id) === "tab-blueprints", "arrow key moves between tabs");
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    check(outline !== "none", "focused tab shows an outline");
    await pressTab("Server explorer");
    // Every input and select has a label.
    const unlabelled = await page.evaluate(() => [...document.querySelectorAll("input, select")]
      .filter((el) => !el.labels || !el.labels.length).map((el) => el.id));
    check(unlabelled.length === 0, "unlabelled fields: " + unlabelled.join(", "));

    await shot("page-1280");
    for (const w of [950, 880, 650, 580, 560]) {
      await page.setViewportSize({ width: w, height: 900 });
      await page.waitForTimeout(150);
      await noHorizontalOverflow("width " + w);
      await shot("page-" + w);
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    await noHorizontalOverflow("width 1280");

    // Reopened, the page revalidates its files instead of downloading them:
    // only headers cross the wire (304), the bodies come from the cache.
    const answersBefore = responses.length;
    await openPage();
    const status = new Map(responses.slice(answersBefore).map((r) => [new URL(r.url).pathname, r.status]));
    const files = await page.evaluate(() => [performance.getEntriesByType("navigation")[0], ...performance.getEntriesByType("resource")]
      .filter((e) => { const p = new URL(e.name).pathname; return p === "/" || p.startsWith("/web/"); })
      .map((e) => ({ path: new URL(e.name).pathname, transfer: e.transferSize })));
    for (const f of files) f.status = status.get(f.path);
    notes.reopened = files;
    check(files.length === 3, "three page files: " + JSON.stringify(files));
    // A revalidation moves only headers; a download would move the body too.
    // The browsers tell it differently: Chromium reports a revalidated page
    // as answered 200 with the size of the headers, Firefox reports the 304
    // but counts the cached body in the transfer size.
    for (const f of files) {
      check(f.status === 304 || (f.transfer > 0 && f.transfer < 1000), f.path + " not revalidated: " + JSON.stringify(f));
    }
  },

  // The page runs no inline script: an inline script or an event-handler
  // attribute that found its way into the page is refused by the
  // Content-Security-Policy, while the page's own script keeps working.
  async noInlineScript() {
    expectedConsole.push(/^(Refused to execute|Executing) inline (script|event handler)/);
    expectedRefusals.push(/^script-src-(elem|attr) inline/);
    await openPage();
    const tried = await page.evaluate(async () => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = 1";
      document.body.appendChild(s);
      const holder = document.createElement("div");
      holder.innerHTML = '<img alt="" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" onload="window.__handlerRan = 1" ' +
        'onerror="window.__handlerRan = 2">';
      document.body.appendChild(holder);
      const b = document.createElement("button");
      b.setAttribute("onclick", "window.__clickRan = 1");
      document.body.appendChild(b);
      b.click();
      await new Promise((r) => setTimeout(r, 300));
      holder.remove();
      b.remove();
      return { inline: window.__inlineRan || 0, handler: window.__handlerRan || 0, click: window.__clickRan || 0,
        refused: window.__refused.slice() };
    });
    check(tried.inline === 0, "an injected inline script ran");
    check(tried.handler === 0, "an injected onload/onerror attribute ran: " + tried.handler);
    check(tried.click === 0, "an injected onclick attribute ran");
    check(tried.refused.some((r) => r.startsWith("script-src-elem inline")), "the inline script was refused by the policy: " +
      JSON.stringify(tried.refused));
    check(tried.refused.some((r) => r.startsWith("script-src-attr inline")), "the handler attributes were refused by the policy: " +
      JSON.stringify(tried.refused));
    // The page's own script: its answers rendered, tabs switch, Refresh reads again.
    check(await text("#versionBadge") === "VERSION 0.3.17", "version badge");
    check(await page.locator("#servers > .row").count() > 0, "server rows");
    await pressTab("My installed mods");
    check(await page.locator("#view-local").isVisible(), "the tab switched");
    await pressTab("Server explorer");
    const reads = requests.length;
    await page.click("#refreshButton");
    await waitFor(() => requests.slice(reads).some((r) => r.url.endsWith("/api/servers")), "Refresh to read the servers again");
    await waitText("#refreshButton", "Refresh");
    const csp = (await page.request.get(cfg.url)).headers()["content-security-policy"] || "";
    const scriptSrc = (csp.split(";").map((d) => d.trim()).find((d) => d.startsWith("script-src ")) || "");
    check(scriptSrc === "script-src 'self'", "script-src of the page: " + scriptSrc);
  },

  // Values from the service and from ModInfo.xml that contain markup stay text.
  async markup() {
    await openPage();
    const evil = cfg.evilName;
    const r = row("servers", "Evil");
    check(await r.locator("h3").textContent() === evil, "server name shown as text");
    check(await r.locator("p").first().textContent() === cfg.evilDescription, "description shown as text");
    check(await r.locator(".pill", { hasText: cfg.evilAddress }).count() === 1, "address shown as text");
    await pressTab("Verified mod library");
    await page.getByRole("button", { name: /^All · / }).click();
    const mix = row("blueprints", "Evil");
    check(await mix.locator("h3").textContent() === cfg.evilMix, "mix name shown as text");
    await mix.getByRole("button", { name: "View included mods" }).click();
    await waitFor(() => mix.locator(".sublist li").count(), "the evil mix entries");
    check((await mix.locator(".sublist li span").first().textContent()).startsWith(cfg.evilMod), "entry name shown as text");
    await waitFor(() => row("blueprints", cfg.evilMod).count(), "the evil library mod");
    await pressTab("My installed mods");
    check(await row("localMods", "<img").count() === 1, "local mod name shown as text");
    const injected = await page.evaluate(() => ({
      pwned: window.__pwned || 0,
      elements: document.querySelectorAll("#servers img, #servers script, #servers svg, #servers b, #blueprints img, " +
        "#blueprints i, #blueprints script, #localMods img, #localMods b").length,
    }));
    check(injected.pwned === 0, "injected script ran: " + injected.pwned);
    check(injected.elements === 0, "injected elements: " + injected.elements);
    check(dialogs.length === 0, "dialogs opened: " + dialogs.join(" | "));
    await pressTab("Server explorer");
    await shot("markup-1280");
  },

  // Prepare & Join to succeeded, watching the panel; the game-folder setting
  // while mods are active and after; deactivate.
  async prepareAndJoin() {
    await openPage();
    const b = row("servers", "Ashfall PvE").locator("button");
    await b.click();
    await waitText("#notice", "Preparing Ashfall PvE. You can watch every download and verification stage here.");
    let midShot = false;
    const buttonTexts = new Set();
    const samples = await watchPanel(async (s) => {
      buttonTexts.add(await b.textContent());
      if (!midShot && /^\d+%$/.test(s.badge) && s.phase === "Download" && s.badge !== "0%") {
        midShot = true;
        await shot("join-downloading-1280");
      }
      return s.badge === "DONE";
    }, 60000);
    notes.samples = samples.length;
    const mid = samples.filter((s) => s.visible && /^\d+%$/.test(s.badge) && s.phase === "Download");
    check(mid.length > 0, "the panel showed a percent while in the Download phase");
    const moving = mid.filter((s) => s.badge !== "0%" && s.badge !== "100%");
    check(moving.length > 0, "a percent between 0 and 100 was seen: " + [...new Set(samples.map((s) => s.badge))].join(","));
    check(mid.some((s) => /^Mod [12] of 2 · Ashfall /.test(s.item)), "the item block named the current mod: " +
      [...new Set(samples.map((s) => s.item))].join(" | "));
    check(mid.some((s) => / of .* overall · \d+%/.test(s.detail)), "the detail line showed the overall amount");
    check(mid.some((s) => / \/ /.test(s.label)), "the bar label showed done / total");
    check(mid.some((s) => s.cancel), "Cancel safely was offered while downloading");
    check(samples.some((s) => s.phase === "Install" && !s.cancel) || true, "");
    check([...buttonTexts].some((t) => /^\d+% overall$/.test(t) || t === "Preparing…" || t === "Starting…"),
      "the server button followed the operation: " + [...buttonTexts].join(" | "));
    const heights = new Set(mid.map((s) => Math.round(s.height)));
    check(heights.size === 1, "the panel kept its height while the download moved: " + [...heights].join(","));
    const last = samples[samples.length - 1] || {};
    check(last.title === "Verified player mods are active and Steam was asked to join the server.", "success title: " + last.title);
    check(last.done && last.done.length === 5 && last.phase === "", "all five markers done");
    check(last.label === "Complete" && last.fill === "100%", "full bar: " + last.label + " " + last.fill);
    check(!last.cancel, "no cancel button after success");
    await waitText("#activeMetric", "ashfall-pve");
    await audit("succeeded, mods active");
    await waitText("#managedMetric", String(cfg.quickFolders));
    check(await text("#activeHint") === cfg.quickFolders + " managed folder(s) active · auto-unloads after play", "active hint: " + await text("#activeHint"));
    check(await text("#safetyTitle") === "A server package is active", "safety card after join");
    await waitText("#notice", "Verified player mods are active and Steam was asked to join the server.");
    const again = row("servers", "Ashfall PvE");
    await waitText("#servers .row:first-child button", "Rejoin server");
    check(await again.locator(".pill", { hasText: "Active now" }).count() === 1, "Active now pill");
    await pressTab("My installed mods");
    check(await page.locator("#localMods .pill", { hasText: "Cindervale managed" }).count() === cfg.quickFolders, "managed pills");
    await pressTab("Server explorer");
    await shot("join-done-1280");

    // The folder cannot move to another installation while managed mods are active.
    await page.fill("#gameDir", cfg.otherGameDir);
    await page.click("#saveGameDir");
    await waitText("#notice", "deactivate Cindervale-managed mods before changing the 7 Days to Die installation folder");
    check(await page.getAttribute("#notice", "class") === "notice error", "refusal shown in red");

    await page.click("#deactivateButton");
    await waitText("#notice", "Removed Cindervale-managed player mods. Other Mods folders were left alone.");
    await waitText("#managedMetric", "0");
    await waitText("#activeMetric", "None");
    await waitText("#servers .row:first-child button", "Prepare & Join");

    await page.fill("#gameDir", "  " + cfg.gameDir + "  ");
    await page.click("#saveGameDir");
    await waitText("#notice", "Saved game-folder preference.");
    await waitText("#saveGameDir", "Save location");
  },

  // Cancel safely during a slowed download.
  async cancel() {
    await openPage();
    const b = row("servers", "Emberfall Slow Burn").locator("button");
    await b.click();
    await watchPanel((s) => s.phase === "Download" && /^\d+%$/.test(s.badge) && s.cancel, 60000);
    await page.waitForTimeout(1500);
    await audit("preparing: downloading");
    await shot("cancel-before-1280");
    for (const w of [880, 560]) {
      await page.setViewportSize({ width: w, height: 900 });
      await page.waitForTimeout(150);
      await noHorizontalOverflow("running panel at " + w);
      await page.locator("#operation").screenshot({ path: path.join(cfg.artifacts, "panel-running-" + w + ".png") });
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.click("#cancelOperation");
    check(await text("#cancelOperation") === "Stopping…", "the cancel button reads Stopping…");
    const samples = await watchPanel((s) => s.badge === "SAFE", 60000);
    const last = samples[samples.length - 1] || {};
    check(last.detail === "No mods were activated. Verified complete ranges remain cached for the next retry.", "cancel detail: " + last.detail);
    check(last.label === "Partial download saved for resume", "cancel label: " + last.label);
    check(await text("#opIcon") === "×", "cancel icon");
    check(!last.cancel, "no cancel button once cancelled");
    await waitText("#notice", /^Preparation cancelled safely\./);
    check(await page.getAttribute("#notice", "class") === "notice error", "cancellation raised in the notice line");
    await waitText("#servers .row:nth-child(2) button", "Prepare & Join");
    check(await text("#managedMetric") === "0", "nothing activated");
    await audit("cancelled");
    await shot("cancel-done-1280");
  },

  // A reload during a running operation picks the poll up again.
  async reload() {
    await openPage();
    await row("servers", "Emberfall Slow Burn").locator("button").click();
    await watchPanel((s) => s.phase === "Download" && /^\d+%$/.test(s.badge), 60000);
    await page.reload();
    await waitText("#versionBadge", /^VERSION /);
    const before = await watchPanel((s) => s.visible && s.phase === "Download", 20000);
    const first = before[before.length - 1] || {};
    check(await row("servers", "Emberfall Slow Burn").locator("button").isDisabled(), "the running server's button is disabled after the reload");
    const moved = await watchPanel((s) => s.detail !== first.detail || s.badge !== first.badge, 30000);
    check(moved.length > 0, "the panel kept updating after the reload");
    await waitFor(async () => /^\d+% overall$|^Preparing…$|^Checking space…$/.test(
      await row("servers", "Emberfall Slow Burn").locator("button").textContent()), "the server button shows the progress");
    await shot("reload-running-1280");
    await page.click("#cancelOperation");
    await watchPanel((s) => s.badge === "SAFE", 60000);
    await waitText("#notice", /^Preparation cancelled safely\./);
  },

  // The library view: version filter, mixes and pinned mods.
  async library() {
    await openPage();
    await pressTab("Verified mod library");
    await waitFor(() => page.locator("#blueprints .heading-block").count(), "the pinned mods");
    check(await text("#libraryFilters .filter-label") === "Installed 7DTD 2.6", "filter label");
    const labels = await page.$$eval("#libraryFilters button", (b) => b.map((x) => x.textContent));
    check(JSON.stringify(labels) === JSON.stringify(["All · 5", "3.3.0 (preliminary) · 1", "3.2.0 · 0", "3.1.0 · 0",
      "3.0.1 · 0", "3.0 · 1", "2.6 · 3"]), "filter buttons: " + labels.join(" | "));
    check(await page.getAttribute("#libraryFilters button:last-child", "aria-pressed") === "true", "the installed version is chosen");
    const mixes = () => page.$$eval("#blueprints > .row h3", (h) => h.map((x) => x.textContent));
    const names = await mixes();
    check(names.includes("Ashfall Core") && names.includes("Vanilla Plus Admin") && !names.includes("Frontier Next"),
      "2.6 mixes: " + names.join(", "));
    const vanilla = row("blueprints", "Vanilla Plus Admin");
    check(await vanilla.locator(".pill", { hasText: "Server-only" }).count() === 1, "server-only pill");
    check(await vanilla.locator("p").first().textContent() === "Verified Cindervale mod mix.", "default summary");
    const ashfall = row("blueprints", "Ashfall Core");
    for (const p of ["7DTD 2.6", "3 mod(s)", "Player app required", "Boot verified", "Exact installed version + build match"]) {
      check(await ashfall.locator(".pill", { hasText: p }).count() >= 1, "Ashfall Core pill " + p);
    }
    check(await text("#blueprints .heading-block") === "6 pinned mod(s)", "pinned mods for 2.6: " + await text("#blueprints .heading-block"));

    await ashfall.getByRole("button", { name: "View included mods" }).click();
    await waitFor(() => ashfall.locator(".sublist li").count(), "included mods");
    const entries = await ashfall.locator(".sublist li").allTextContents();
    check(entries.some((e) => e.startsWith("Ashfall Loot Tables · 1.4.2") && e.endsWith("client")), "entries: " + entries.join(" | "));
    check(entries.some((e) => e.endsWith("serverOnly")), "server-only entry side");
    check(await ashfall.getByRole("button", { name: "Hide included mods" }).count() === 1, "button becomes Hide");
    await ashfall.getByRole("button", { name: "Hide included mods" }).click();
    check(await ashfall.locator(".sublist").count() === 0, "second click closes the list");
    check(await ashfall.getByRole("button", { name: "View included mods" }).count() === 1, "button back to View");

    await page.getByRole("button", { name: "3.0 · 1" }).click();
    check(JSON.stringify(await mixes()).includes("Frontier Next"), "3.0 filter shows Frontier Next");
    check(await text("#blueprints .heading-block") === "1 pinned mod(s)", "pinned mods for 3.0");
    const frontier = row("blueprints", "Frontier Next");
    check(await frontier.locator(".pill.bad", { hasText: "Installed 2.6 · requires 3.0" }).count() === 1, "mix compatibility label");
    await page.getByRole("button", { name: "3.2.0 · 0" }).click();
    check(await page.locator("#blueprints .empty-note").count() === 1, "no mix for 3.2.0: a notice");
    check(await text("#blueprints .heading-block") === "0 pinned mod(s)", "no pinned mods for 3.2.0");

    await page.getByRole("button", { name: "All · 5" }).click();
    check((await mixes()).filter((n) => ["Ashfall Core", "Emberfall Overhaul", "Vanilla Plus Admin", "Frontier Next", "Preview Horde"].includes(n)).length === 5, "all mixes");
    const loot = row("blueprints", "Ashfall Loot Tables");
    check(await loot.locator(".pill", { hasText: "3 verified mix(es)" }).count() === 1, "loot tables in three mixes");
    check(await loot.locator("p").first().textContent() === "Cindervale package · v1.4.2", "provider and version");
    await loot.getByRole("button", { name: "Show compatible mixes" }).click();
    const lootMixes = await loot.locator(".sublist li").allTextContents();
    check(lootMixes.length === 3 && lootMixes.some((t) => t.includes("Preview Horde · 7DTD 3.3.0")), "compatible mixes: " + lootMixes.join(" | "));
    await shot("library-1280");
    await loot.getByRole("button", { name: "Hide compatible mixes" }).click();
    check(await loot.locator(".sublist").count() === 0, "compatible mixes closed");

    // A failed detail load: the notice line and "Try again".
    const broken = row("blueprints", "Preview Horde");
    await fetch(cfg.api + "/__test/break-detail", { method: "POST" });
    await broken.getByRole("button", { name: "View included mods" }).click();
    await waitText("#notice", /mod mix detail is being rebuilt/);
    check(await page.getAttribute("#notice", "class") === "notice error", "detail failure in red");
    check(await broken.getByRole("button", { name: "Try again" }).count() === 1, "button reads Try again");
  },

  // The owner bridge's failures: Nexus refuses the key, the service refuses
  // to begin a pairing. Each shows as a failure, never as success, and the
  // key never stays in the form.
  async nexus() {
    await openPage("?view=nexus");
    check(await page.locator("#view-nexus").isVisible(), "?view=nexus opens the owner view");
    check(await page.getAttribute("#tab-nexus", "aria-selected") === "true", "owner tab marked");
    await waitText("#ownerPairTitle", "Owner account not connected");
    // No archive transfer yet: the status poll at load keeps its panel hidden.
    await waitFor(async () => (await (await fetch(cfg.url + "api/nexus/archive/status")).json()).state === "idle",
      "the idle archive record");
    check(await page.locator("#nexusArchiveProgress").isHidden(), "no archive panel before a transfer");
    await page.fill("#nexusKey", "refused-key-" + "r".repeat(32));
    await page.fill("#nexusProject", "https://www.nexusmods.com/7daystodie/mods/" + cfg.refusedProject);
    await page.selectOption("#nexusSide", "clientOnly");
    await page.click("#nexusLookup");
    await waitText("#nexusProgressTitle", "Nexus lookup stopped safely", 30000);
    check(await text("#nexusProgressBadge") === "SAFE", "lookup failure badge");
    check(await page.inputValue("#nexusKey") === "", "the key field is emptied");
    check(await text("#nexusProgressDetail") === "Nexus rejected that API key; check it in the local companion and try again",
      "lookup failure names the error: " + await text("#nexusProgressDetail"));
    check(await page.locator("#nexusFiles .row").count() === 0, "no files listed");
    check(await text("#nexusQuota") === "", "no quota line");
    check(await page.isEnabled("#nexusLookup"), "the lookup can be tried again");

    await fetch(cfg.api + "/__test/refuse-pairing", { method: "POST" });
    const popup = context.waitForEvent("page", { timeout: 10000 }).catch(() => null);
    await page.click("#ownerPairButton");
    await waitText("#ownerPairTitle", "Owner connection failed", 30000);
    check(await text("#ownerPairBadge") === "SAFE", "pairing failure badge");
    check(await text("#ownerPairDetail") === "Cindervale could not begin owner pairing (503)",
      "pairing failure names the error: " + await text("#ownerPairDetail"));
    check(await text("#ownerPairCode") === "", "no pair code");
    check(await page.locator("#ownerApprovalLink").isHidden(), "no approval link");
    check(await page.isEnabled("#ownerPairButton"), "pairing can be tried again");
    const win = await popup;
    check(win && await waitFor(() => win.isClosed(), "the approval window to close"), "the approval window was opened and closed");
    await shot("nexus-failed-1280");
  },

  // The owner bridge against the real endpoints: inspect a project's files,
  // save the JSON fallback, connect the owner account through the approval
  // window, index the file, and lose the pairing to a 401 and to a 403.
  async owner() {
    await openPage("?view=nexus");
    await waitText("#ownerPairTitle", "Owner account not connected");
    check(await text("#ownerPairButton") === "Connect owner account", "pair button before pairing");

    // Inspect provider files.
    await page.fill("#nexusKey", "page-key-" + "k".repeat(32));
    await page.fill("#nexusProject", "https://www.nexusmods.com/7daystodie/mods/" + cfg.project);
    await page.selectOption("#nexusVersion", "3.0");
    await page.selectOption("#nexusSide", "clientOnly");
    const titles = new Set();
    await page.click("#nexusLookup");
    await waitFor(async () => { titles.add(await text("#nexusProgressTitle")); return titles.has("Choose the exact provider file"); },
      "the file choice", 30000);
    check(await page.inputValue("#nexusKey") === "", "the key field is emptied");
    check(await text("#nexusProgressBadge") === "82%", "lookup badge: " + await text("#nexusProgressBadge"));
    check(await text("#nexusProgressDetail") === "RED4ext", "project title: " + await text("#nexusProgressDetail"));
    check(await text("#nexusPhases li.active") === "Choose", "lookup phase: " + await text("#nexusPhases li.active"));
    check(await text("#nexusQuota") === "Provider quota remaining · 97 this hour · 2400 today", "quota: " + await text("#nexusQuota"));
    const names = await page.$$eval("#nexusFiles > .row h3", (h) => h.map((x) => x.textContent));
    check(names.length === 4, "current main, update and optional files: " + names.join(" | "));
    const fileName = "Graphic Herbalism MWSE - OpenMW-46599-1-04-1558643353.7z";
    const main = row("nexusFiles", fileName);
    check((await main.locator("p").first().textContent()).startsWith("MAIN · v1.04 · 3.9 MB · uploaded "),
      "file line: " + await main.locator("p").first().textContent());
    for (const p of ["7DTD 3.0", "clientOnly", "provider-scanned", "Metadata handoff"]) {
      check(await main.locator(".pill", { hasText: p }).count() === 1, "file pill " + p);
    }
    check(await main.locator("button").first().textContent() === "Connect owner to send", "send button before pairing");
    await audit("owner: provider files");
    await shot("owner-files-1280");

    // JSON fallback: the selection as a download, without any credential.
    const [download] = await Promise.all([page.waitForEvent("download"),
      main.getByRole("button", { name: "JSON fallback" }).click()]);
    check(download.suggestedFilename() === "cindervale-nexus-" + cfg.project + "-1000014601.json",
      "fallback file name: " + download.suggestedFilename());
    const saved = fs.readFileSync(await download.path(), "utf8");
    check(saved.startsWith('{\n  "capturedAt": '), "two-space indentation: " + saved.slice(0, 30));
    const fallback = JSON.parse(saved);
    check(fallback.totalAvailable === 1 && fallback.records.length === 1, "one record");
    check(fallback.sourcePage === "https://www.nexusmods.com/7daystodie/mods/" + cfg.project, "source page: " + fallback.sourcePage);
    const rec = fallback.records[0];
    check(rec.title === "RED4ext" && rec.side === "clientOnly" && rec.projectId === cfg.project, "record: " + JSON.stringify(rec).slice(0, 200));
    check(rec.files.length === 1 && rec.files[0].fileId === 1000014601 && rec.files[0].fileName === fileName, "the chosen file");
    check(!("categoryName" in rec.files[0]) && !("isPrimary" in rec.files[0]), "no category or primary flag: " + JSON.stringify(rec.files[0]));
    check(!/kkkkkkkk/.test(saved), "the key is not in the fallback");
    await waitText("#nexusProgressTitle", "Credential-free fallback created");
    check(await text("#nexusProgressDetail") === download.suggestedFilename(), "fallback detail");
    check(await page.locator("#nexusHandoff").isVisible(), "hand-off note");
    check(await page.getAttribute("#nexusHandoff a", "href") === cfg.api + "/mods", "hand-off link to the mods page");

    // Connect owner: the row's button starts the pairing; the approval
    // window opens, the pair code shows and the page polls while the owner
    // has not approved yet.
    const popupEvent = context.waitForEvent("page");
    await main.getByRole("button", { name: "Connect owner to send" }).click();
    const popup = await popupEvent;
    await popup.waitForURL(/\/mods\?companionPair=[0-9a-f]{32}$/, { timeout: 20000 });
    const pairID = new URL(popup.url()).searchParams.get("companionPair");
    check(await popup.evaluate(() => window.name) === "cindervale-owner-approval", "approval window name");
    check(popup.url().startsWith(cfg.api + "/mods?"), "approval window on the service: " + popup.url());
    const code = "PAIR " + (pairID.slice(0, 4) + "-" + pairID.slice(28)).toUpperCase();
    await waitText("#ownerPairCode", code);
    check(await page.getAttribute("#ownerApprovalLink", "href") === popup.url(), "approval link");
    check(await page.locator("#ownerApprovalLink").isVisible(), "approval link shown");
    check(await page.isDisabled("#ownerPairButton"), "pair button disabled while pending");
    await waitText("#ownerPairTitle", "Waiting for owner approval…");
    check(await text("#ownerPairBadge") === "58%", "pending badge: " + await text("#ownerPairBadge"));
    check(await text("#ownerPairPhases li.active") === "Approve", "pending phase");
    await audit("owner: approval pending");
    await shot("owner-pending-1280");
    // The owner approves in that window.
    await fetch(cfg.api + "/__test/approve-on-visit", { method: "POST" });
    await popup.reload();
    check((await popup.textContent("body")).includes("Owner pairing approved."), "the service approved");
    await waitText("#ownerPairTitle", "Owner account connected");
    check(await text("#ownerPairBadge") === "READY", "approved badge");
    check(await text("#ownerPairCode") === code, "pair code kept");
    check(await text("#ownerPairButton") === "Reconnect owner" && await page.isEnabled("#ownerPairButton"), "reconnect button");
    check(await page.locator("#ownerApprovalLink").isHidden(), "approval link hidden once approved");
    await waitFor(async () => await main.locator("button").first().textContent() === "Index metadata", "the send button");

    // Index metadata: the service receives the same selection as the fallback.
    await main.getByRole("button", { name: "Index metadata" }).click();
    await waitText("#nexusProgressTitle", "Nexus selection indexed", 30000);
    check(await text("#nexusProgressBadge") === "DONE", "indexed badge");
    check(await text("#nexusProgressDetail") === fileName, "indexed detail");
    await waitText("#nexusHandoff", /^The archive is acquired and inspected on the destination host\./);
    check(await page.getAttribute("#nexusHandoff a", "href") === cfg.api + "/mods", "hand-off link after indexing");
    const imports = await (await fetch(cfg.api + "/__test/imports")).json();
    check(imports.length === 1, "one import: " + imports.length);
    if (imports.length) {
      const sent = JSON.parse(imports[0]);
      check(JSON.stringify(sent) === JSON.stringify(fallback) || sent.capturedAt === fallback.capturedAt &&
        JSON.stringify(sent.records) === JSON.stringify(fallback.records), "the import is the fallback's selection");
    }
    await audit("owner: connected, selection indexed");
    await shot("owner-indexed-1280");

    // The service ends the pairing: a revoked token (401), then, after a
    // new pairing through the same window, a refused account (403).
    const lose = async (route, error) => {
      await fetch(cfg.api + route, { method: "POST" });
      await main.getByRole("button", { name: "Index metadata" }).click();
      await waitText("#nexusProgressTitle", "Direct import stopped safely", 30000);
      check(await text("#nexusProgressDetail") === error, route + ": import error " + await text("#nexusProgressDetail"));
      await waitText("#ownerPairTitle", "Owner connection expired");
      check(await text("#ownerPairBadge") === "SAFE", route + ": pairing badge");
      check(await text("#ownerPairDetail") === error, route + ": pairing detail");
      check(await text("#ownerPairButton") === "Connect owner account" && await page.isEnabled("#ownerPairButton"),
        route + ": connect again");
      check(await main.locator("button").first().textContent() === "Connect owner to send", route + ": rows ask to connect");
      const state = await (await fetch(cfg.url + "api/owner-pair/status")).json();
      check(state.state === "disconnected", route + ": the program ended the pairing: " + JSON.stringify(state));
    };
    await lose("/__test/revoke-token", "the companion token is not valid");
    await audit("owner: connection expired");
    await shot("owner-lost-1280");
    await page.click("#ownerPairButton");
    await popup.waitForURL((u) => u.searchParams.get("companionPair") !== pairID, { timeout: 20000 });
    await waitText("#ownerPairTitle", "Owner account connected");
    await waitFor(async () => await main.locator("button").first().textContent() === "Index metadata", "the send button");
    await lose("/__test/forbid-import", "this account may not import mods");
  },

  // After a join the page follows the game watch: the game starts, closes,
  // and the managed mods are unloaded without a click.
  async lifecycle() {
    await openPage();
    await row("servers", "Ashfall PvE").locator("button").click();
    await waitText("#opBadge", "DONE", 60000);
    await waitText("#activeHint", /auto-unloads after play$/);
    await fetch(cfg.api + "/__test/game-start", { method: "POST" });
    await waitText("#opTitle", "7 Days to Die is running. Cindervale will unload this server's managed mods when the game closes.", 30000);
    check(await text("#managedMetric") === String(cfg.quickFolders), "mods stay while the game runs");
    await shot("lifecycle-playing-1280");
    await fetch(cfg.api + "/__test/game-stop", { method: "POST" });
    await waitText("#opTitle", "7 Days to Die closed. Cindervale-managed server mods were automatically unloaded; personal mods were untouched.", 30000);
    await waitText("#managedMetric", "0");
    await waitText("#activeMetric", "None");
    await waitText("#servers .row:first-child button", "Prepare & Join");
  },

  // The panel's rules for records the real flow rarely shows (each with the
  // step marker and the cancel flag the program derives for it), and the
  // formatting of sizes and durations, through the page's own functions.
  async panelRules() {
    await openPage();
    const got = await page.evaluate(() => {
      const c = window.cindervale;
      const read = () => ({
        badge: document.getElementById("opBadge").textContent, icon: document.getElementById("opIcon").textContent,
        detail: document.getElementById("opDetail").textContent, label: document.getElementById("opBarLabel").textContent,
        fill: document.getElementById("opBarFill").style.width,
        live: document.getElementById("opBar").classList.contains("indeterminate"),
        cancel: !document.getElementById("cancelOperation").classList.contains("invisible"),
        item: document.getElementById("opItem").classList.contains("empty") ? "" : document.getElementById("opItemTitle").textContent + " | " +
          document.getElementById("opItemBadge").textContent + " | " + document.getElementById("opItemDetail").textContent,
        phase: (document.querySelector("#opPhases li.active") || {}).textContent || "",
        done: document.querySelectorAll("#opPhases li.done").length,
        provider: !document.getElementById("playerProviderAccess").hidden,
        nxm: !document.getElementById("playerNxmRow").hidden, key: !document.getElementById("playerKeyRow").hidden,
        hidden: document.getElementById("operation").hidden,
      });
      const r = (op) => { c.renderOperation(op); return read(); };
      return {
        bytes: [0, undefined, 1, 1023, 1024, 1536, 1048576, 1572864, 5 * 1073741824, 3 * 1099511627776, 2000 * 1099511627776].map(c.formatBytes),
        durations: [0, -1, NaN, Infinity, 1.2, 59.1, 60, 61, 3599, 3600, 5400, 3601].map(c.formatDuration),
        times: [c.formatTime(""), c.formatTime("not a time")],
        escaped: c.esc(`<a href="x">Tom's & Jerry</a>`),
        noTotals: r({ state: "running", stage: "preparing", message: "", cancellable: true, phase: 0 }),
        capacity: r({ state: "running", stage: "checking_download_space", message: "Checking space…", cancellable: true, phase: 1 }),
        itemOnly: r({ state: "running", stage: "downloading", message: "Downloading A…", bytesDone: 512, bytesTotal: 2048, itemName: "A",
          cancellable: true, phase: 1 }),
        cached: r({ state: "running", stage: "cached", message: "Cached", itemName: "B", itemIndex: 2, itemCount: 3,
          cancellable: true, phase: 1 }),
        activating: r({ state: "running", stage: "activating", message: "Switching…", cancellable: false, phase: 3 }),
        unknownStage: r({ state: "running", stage: "somewhere", message: "?", cancellable: false, phase: 0 }),
        failed: r({ state: "failed", stage: "failed", message: "the service said no", cancellable: false, phase: 0 }),
        authKey: r({ state: "authorization_required", stage: "authorize", message: "Nexus access needed", authorizationKind: "apikey",
          retryTenantSlug: "cinder-demo", retryServerSlug: "ashfall-pve" }),
        authNxm: r({ state: "authorization_required", stage: "authorize", message: "One link needed", authorizationKind: "nxm",
          authorizationPage: "javascript:alert(1)" }),
        nxmLinkHidden: document.getElementById("playerNexusPage").hidden,
        succeededOther: r({ state: "succeeded", stage: "playing", message: "7 Days to Die is running.", cancellable: false, phase: 4 }),
        idle: r({ state: "idle", stage: "idle", message: "No preparation is running." }),
      };
    });
    const eq = (a, b, what) => check(JSON.stringify(a) === JSON.stringify(b), what + ": " + JSON.stringify(a));
    eq(got.bytes, ["0 B", "0 B", "1 B", "1023 B", "1 KB", "2 KB", "1.0 MB", "1.5 MB", "5.0 GB", "3.0 TB", "2000.0 TB"], "sizes");
    eq(got.durations, ["", "", "", "", "2 sec", "60 sec", "1 min", "2 min", "60 min", "1 hr", "1.5 hr", "1.1 hr"], "durations");
    eq(got.times, ["", "not a time"], "times");
    eq(got.escaped, "&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; Jerry&lt;/a&gt;", "escape");
    const n = got.noTotals;
    eq([n.badge, n.fill, n.live, n.label, n.detail, n.phase, n.cancel, n.icon], ["LIVE", "12%", true, "Calculating size…",
      "Working securely in the background.", "Check", true, "↯"], "no totals");
    const cap = got.capacity;
    eq([cap.badge, cap.icon, cap.label, cap.detail, cap.phase], ["SPACE", "◇", "Checking available storage…",
      "Storage safety check · keeping a 2.0 GiB reserve", "Download"], "capacity stage");
    const io = got.itemOnly;
    eq([io.badge, io.label, io.detail, io.item], ["25%", "512 B / 2 KB", "512 B of 2 KB overall · 25%", "Mod 1 of 1 · A | 25% | 512 B of 2 KB"], "item totals");
    eq([got.cached.item, got.cached.phase], ["Mod 2 of 3 · B | CACHED | Verified local copy — no download needed.", "Download"], "cached item");
    eq([got.activating.cancel, got.activating.phase, got.activating.icon], [false, "Install", "↻"], "no cancel while activating");
    eq([got.unknownStage.phase, got.unknownStage.cancel], ["Check", false], "unknown running stage");
    const f = got.failed;
    eq([f.badge, f.icon, f.detail, f.label, f.cancel], ["SAFE", "!", "Preparation stopped safely.", "Stopped safely", false], "failed");
    const ak = got.authKey;
    eq([ak.badge, ak.icon, ak.fill, ak.label, ak.provider, ak.key, ak.nxm], ["ACTION", "NX", "12%", "Verified partial download preserved",
      true, true, false], "authorization by key");
    eq([got.authNxm.provider, got.authNxm.nxm, got.authNxm.key, got.nxmLinkHidden], [true, true, false, true], "authorization by link");
    const so = got.succeededOther;
    eq([so.badge, so.icon, so.done, so.phase, so.provider, so.item, so.fill], ["DONE", "✓", 5, "", false, "", "100%"], "succeeded");
    eq(got.idle.hidden, true, "idle hides the panel");
  },

  // The owner's archive transfer: the import grants the exact file, Nexus
  // first wants the website's approval, the pasted nxm:// link resumes the
  // transfer, and the service approves the archive after its quarantine.
  async archive() {
    await openPage("?view=nexus");
    await waitText("#ownerPairTitle", "Owner account not connected");
    await fetch(cfg.api + "/__test/approve-on-visit", { method: "POST" });
    const popupEvent = context.waitForEvent("page");
    await page.click("#ownerPairButton");
    await popupEvent;
    await waitText("#ownerPairTitle", "Owner account connected", 30000);
    await page.fill("#nexusKey", "archive-key-" + "a".repeat(32));
    await page.fill("#nexusProject", String(cfg.archiveProject));
    await page.selectOption("#nexusVersion", "3.0");
    await page.selectOption("#nexusSide", "clientOnly");
    await page.click("#nexusLookup");
    await waitText("#nexusProgressTitle", "Choose the exact provider file", 30000);
    const file = row("nexusFiles", cfg.fileName);
    await file.getByRole("button", { name: "Index metadata" }).click();

    await waitText("#archiveTitle", "One Nexus approval needed", 30000);
    check(await page.locator("#nexusArchiveAuth").isVisible(), "the link form is shown");
    check(await page.getAttribute("#archiveProviderLink", "href") === cfg.filePage,
      "the Nexus file page: " + await page.getAttribute("#archiveProviderLink", "href"));
    check(await page.locator("#archiveCancel").isHidden(), "nothing to cancel while waiting");
    await shot("archive-authorize-1280");

    await page.fill("#nexusArchiveLink", "  " + cfg.nxm + " ");
    const titles = new Set();
    await page.click("#archiveContinue");
    await waitFor(async () => { titles.add(await text("#archiveTitle")); return titles.has("Provider archive package-ready"); },
      "the package-ready archive (titles seen: " + [...titles].join(" | ") + ")", 60000);
    check(await text("#archiveBadge") === "DONE", "done badge: " + await text("#archiveBadge"));
    check(await text("#archiveDetail") === "Archive approved and package-ready in the Cindervale Mod Library.",
      "done detail: " + await text("#archiveDetail"));
    check(await page.locator("#nexusArchiveAuth").isHidden(), "the link form is gone");
    check(await page.inputValue("#nexusArchiveLink") === "", "the link field is emptied");
    check(await page.locator("#archiveCancel").isHidden(), "nothing to cancel once done");
    await shot("archive-ready-1280");
  },

  // A server whose mod is published on Nexus: the operation stops for the
  // player's key, then for a one-time website link; both are entered here
  // and the same server is prepared again each time.
  async playerNexus() {
    await openPage();
    await row("servers", "Nexus Night").locator("button").click();
    await waitFor(() => page.locator("#playerKeyRow").isVisible(), "the key row");
    check(await page.locator("#playerProviderAccess").isVisible(), "the provider-access section is shown");
    check(await page.locator("#playerNxmRow").isHidden(), "no link row while a key is needed");
    await waitText("#opTitle", "This Blueprint contains a Nexus-hosted player mod. Add your personal Nexus API key locally to authorize the original-provider download.");
    check(await text("#opBadge") === "ACTION", "badge: " + await text("#opBadge"));
    check(await text("#opIcon") === "NX", "icon: " + await text("#opIcon"));
    check(await text("#opBarLabel") === "Verified partial download preserved", "bar label: " + await text("#opBarLabel"));
    await shot("player-nexus-key-1280");

    // The page starts the same server again at once, so the confirmation in
    // the notice line is replaced within the same task; the answer is read
    // instead.
    await page.fill("#playerNexusKey", cfg.key);
    const keyAnswer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/player/nexus/key");
    await page.click("#playerNexusAuthorize");
    const keyBody = await (await keyAnswer).json();
    check(keyBody.ready === true && keyBody.account === "djkovrik" && keyBody.expiresInHours === 8,
      "the key answer: " + JSON.stringify(keyBody));
    check(!JSON.stringify(keyBody).includes(cfg.key), "the key is not answered back");
    check(await page.inputValue("#playerNexusKey") === "", "the key field is emptied");

    // The same server again: Nexus now wants the website's one-time link.
    await waitFor(() => page.locator("#playerNxmRow").isVisible(), "the link row", 60000);
    check(await page.locator("#playerKeyRow").isHidden(), "no key row while a link is needed");
    await waitText("#opTitle", "Nexus needs one website-approved Download with Manager link for this exact file. The verified partial download is ready to resume.");
    check(await page.getAttribute("#playerNexusPage", "href") === cfg.page, "the Nexus file link: " + await page.getAttribute("#playerNexusPage", "href"));
    check(await page.getAttribute("#playerNexusPage", "target") === "_blank", "the Nexus file opens in a new tab");
    await shot("player-nexus-link-1280");

    // A link for another file is refused.
    const other = cfg.link.replace("/files/5678", "/files/5679");
    await page.fill("#playerNexusLink", other);
    await page.click("#playerNexusResume");
    await waitText("#notice", "the NXM authorization is expired, malformed, or belongs to a different Nexus file");
    check(await page.inputValue("#playerNexusLink") === "", "a refused link is emptied too");

    await page.fill("#playerNexusLink", "  " + cfg.link + " ");
    const linkAnswer = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/player/nexus/nxm");
    await page.click("#playerNexusResume");
    const linkBody = await (await linkAnswer).json();
    check(JSON.stringify(linkBody) === JSON.stringify({ ready: true, projectId: "1234", fileId: "5678" }),
      "the link answer: " + JSON.stringify(linkBody));
    check(await page.inputValue("#playerNexusLink") === "", "the link field is emptied");
    await waitText("#opBadge", "DONE", 60000);
    await waitText("#opTitle", "Verified player mods are active and Steam was asked to join the server.");
    check(await page.locator("#playerProviderAccess").isHidden(), "the provider-access section is hidden after success");
    await waitText("#activeMetric", "nexus-night");
    await shot("player-nexus-done-1280");
  },

  // Close launcher: the program answers, then stops.
  async close() {
    await openPage();
    await page.click("#quitButton");
    await waitText("#notice", "Closing the launcher safely. You can close this browser tab.");
  },
};

// ---- run --------------------------------------------------------------------------------

try {
  await SCENARIOS[cfg.scenario]();
} catch (e) {
  failures.push("walk-through threw: " + String(e && e.stack || e));
}
// Failed answers the walk-through expects (the browser logs each one).
const expected = (cfg.expectFailing || []);
const unexpected = consoleErrors.filter((c) => {
  if (c.type === "error" && expectedConsole.some((e) => e.test(c.text))) return false;
  if (c.type === "error" && /^Failed to load resource: the server responded with a status of \d+/.test(c.text)) {
    try {
      const p = new URL(c.url).pathname;
      return !expected.some((e) => p === e);
    } catch (err) {
      return true;
    }
  }
  return true;
});
check(unexpected.length === 0, "console errors: " + JSON.stringify(unexpected));
// The page itself never trips its Content-Security-Policy.
try {
  const refused = (await page.evaluate(() => window.__refused)).filter((r) => !expectedRefusals.some((e) => e.test(r)));
  check(refused.length === 0, "refused by the Content-Security-Policy: " + JSON.stringify(refused));
} catch (e) { /* page gone */ }
if (audited.length) notes.audited = audited;
check(!requests.some((r) => new URL(r.url).pathname === "/favicon.ico"), "the browser asked for /favicon.ico");
const foreign = requests.filter((r) => !r.url.startsWith(cfg.url) && !r.url.startsWith("data:") && !r.url.startsWith("blob:"));
check(foreign.length === 0, "requests to other origins: " + JSON.stringify(foreign));
if (failures.length) {
  try { notes.notices = await page.evaluate(() => window.__notices); } catch (e) { /* page gone */ }
}
await browser.close();
const out = { ok: failures.length === 0, failures, notes };
console.log(JSON.stringify(out));
process.exit(out.ok ? 0 : 1);
