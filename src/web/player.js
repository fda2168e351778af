"use strict";
// The page of the local launcher. Everything that matters lives in the
// program; this script keeps display state only and re-reads the API.
(() => {
const $ = (id) => document.getElementById(id);

const VERSIONS = ["", "3.3.0", "3.2.0", "3.1.0", "3.0.1", "3.0", "2.6"];
const ARCHIVE_SPANS = [[4, 4], [8, 58], [66, 8], [74, 22], [100, 0]];

// Display state.
const st = {
  status: null,
  servers: null,
  blueprints: [],
  libraryMods: null,
  libraryError: "",
  filter: "",
  filterChosen: false,
  details: new Map(),   // slug -> entries, or a pending promise
  openMixes: new Set(),
  openMods: new Set(),
  polling: false,
  pollToken: 0,
  sample: null,
  rate: 0,
  operation: null,
  providerOp: null,
  lookup: null,
  selectedFileId: 0,
  archiveFileName: "",
  pair: "disconnected",
  pairWindow: null,
  archiveSample: null,
  archiveRate: 0,
  archiveStage: "",
  archivePhase: 0,
  lifecycleStage: "",
  libraryTicket: 0,
};

// ---- Formatting --------------------------------------------------------------------

const ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
function esc(v) {
  return String(v == null ? "" : v).replace(/[&<>"']/g, (c) => ESC[c]);
}
const UNITS = ["B", "KB", "MB", "GB", "TB"];
function formatBytes(n) {
  n = Number(n);
  if (!n || !isFinite(n) || n <= 0) return "0 B";
  const i = Math.max(0, Math.min(4, Math.floor(Math.log(n) / Math.log(1024))));
  const v = n / Math.pow(1024, i);
  return (i < 2 ? Math.round(v).toString() : v.toFixed(1)) + " " + UNITS[i];
}
function formatDuration(sec) {
  if (!isFinite(sec) || sec <= 0) return "";
  if (sec < 60) return Math.ceil(sec) + " sec";
  if (sec < 3600) return Math.ceil(sec / 60) + " min";
  return Math.ceil(sec / 360) / 10 + " hr";
}
function formatTime(v) {
  if (!v) return "";
  const d = new Date(v);
  return isNaN(d.getTime()) ? String(v) : d.toLocaleString();
}
function percentOf(done, total) {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((done * 100) / total));
}
// Only web links become link targets; anything else stays inert.
function safeHref(v) {
  try {
    const u = new URL(String(v || ""), location.href);
    return u.protocol === "https:" || u.protocol === "http:" ? u.href : "";
  } catch (e) {
    return "";
  }
}
function plural(n, word) { return n + " " + word; }

// ---- Requests --------------------------------------------------------------------------

// Reads that the page's head starts as it loads (<link rel="preload">). The
// first read of each asks exactly as the preload did, so the browser hands
// over the answer already under way; every later read goes to the program.
const preloaded = new Set(["/api/status", "/api/servers", "/api/blueprints", "/api/operation"]);

async function api(path, opts) {
  opts = opts || {};
  const init = { method: opts.method || "GET", headers: {}, cache: "no-store" };
  if (!opts.method && !opts.action && opts.body === undefined && preloaded.delete(path)) {
    init.cache = "default";
  }
  if (opts.action) init.headers["X-Cindervale-Action"] = opts.action;
  if (opts.body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(opts.body);
  }
  const res = await fetch(path, init);
  let data = {};
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : {};
  } catch (e) {
    data = {};
  }
  if (data === null || typeof data !== "object") data = {};
  if (!res.ok) {
    const msg = typeof data.error === "string" && data.error ? data.error : res.statusText || "HTTP " + res.status;
    const err = new Error(msg);
    err.status = res.status;
    throw err;
  }
  return data;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function notice(text, bad) {
  const n = $("notice");
  n.textContent = text || "";
  n.classList.toggle("error", !!bad);
}
function errText(e) { return e && e.message ? e.message : String(e); }

// ---- Status ------------------------------------------------------------------------------

function isWindows() {
  const p = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
  return /win/i.test(p);
}

function renderStatus(s) {
  st.status = s;
  $("versionBadge").textContent = "VERSION " + (s.launcherVersion || "");
  const game = s.game;
  const field = $("gameDir");
  if (document.activeElement !== field) field.value = (game && game.path) || s.configuredGameDir || "";
  if (game) {
    const ver = game.gameVersion || "";
    $("installMetric").textContent = ver || "Detected";
    $("installHint").textContent = ver ? "7DTD " + ver + " · " + (game.detectionSource || "")
      : (game.detectionSource || "") + " · run the unmodded game once so its version can be read";
    $("gameTitle").textContent = "7 Days to Die is ready";
    let text = "Found through " + (game.detectionSource || "detection");
    if (game.steamBuild) text += " · Steam build " + game.steamBuild;
    const mod = formatTime(game.executableModifiedUtc);
    if (mod) text += " · executable modified " + mod;
    $("gameText").textContent = text + ".";
    $("gamePath").textContent = (game.path || "") + "\nMods: " + (game.modsPath || "");
  } else {
    $("installMetric").textContent = "Needs location";
    $("installHint").textContent = "Paste the game folder below";
    $("gameTitle").textContent = "Point Cindervale at 7 Days to Die";
    $("gameText").textContent = s.gameError || "Paste the folder that contains " +
      (isWindows() ? "7DaysToDie.exe" : "7DaysToDie.x86_64") + ".";
    $("gamePath").textContent = "No compatible installation found.";
  }
  if (game && s.gameError) $("gameText").textContent = s.gameError;
  $("managedMetric").textContent = String(s.managedModCount || 0);
  $("personalMetric").textContent = String(s.personalModCount || 0);
  const active = s.active;
  if (active) {
    const n = (active.folders || []).length;
    $("activeMetric").textContent = active.serverSlug || "";
    $("activeHint").textContent = n + " managed folder(s) active" + (active.autoDeactivate ? " · auto-unloads after play" : "");
    $("safetyTitle").textContent = "A server package is active";
    $("safetyText").textContent = active.autoDeactivate
      ? "Cindervale unloads these managed mods automatically when 7 Days to Die closes. Your personal mods stay where they are."
      : "Only the listed managed folders can be removed; your personal mods stay where they are.";
  } else {
    $("activeMetric").textContent = "None";
    $("activeHint").textContent = "No server package is active";
    $("safetyTitle").textContent = "No server package is active";
    $("safetyText").textContent = "Only folders that Cindervale placed for a server are ever changed.";
  }
  renderLocalMods(s.mods || []);
}

function renderLocalMods(mods) {
  const el = $("localMods");
  if (!mods.length) {
    el.innerHTML = '<p class="empty-note">No mod folders found in the game\'s Mods folder.</p>';
    return;
  }
  el.innerHTML = mods.map((m) =>
    '<div class="row"><div class="row-text"><h3>' + esc(m.name || m.folder) + "</h3><p>" + esc(m.folder) +
    (m.version ? " · v" + esc(m.version) : "") + (m.author ? " · by " + esc(m.author) : "") +
    '</p></div><div class="row-actions"><span class="pill ' + (m.managed ? "hot" : "cyan") + '">' +
    (m.managed ? "Cindervale managed" : "Personal") + "</span></div></div>").join("");
}

// ---- Compatibility --------------------------------------------------------------------

function compatibility(bp) {
  const s = st.status;
  const game = s && s.game;
  bp = bp || {};
  if (!game) return { ok: false, label: "7DTD install not detected" };
  if (!game.gameVersion) return { ok: false, label: "Run vanilla once to confirm version" };
  if (game.gameVersion !== (bp.testedGameVersion || "")) {
    return { ok: false, label: "Installed " + game.gameVersion + " · requires " + (bp.testedGameVersion || "verified version") };
  }
  if (!game.steamBuild) return { ok: false, label: "Steam build not detected" };
  if (game.steamBuild !== (bp.testedGameBuildId || "")) {
    return { ok: false, label: "Installed build " + game.steamBuild + " · requires " + (bp.testedGameBuildId || "verified build") };
  }
  return { ok: true, label: "Exact installed version + build match" };
}

// ---- Servers ---------------------------------------------------------------------------

function isActiveServer(s) {
  const a = st.status && st.status.active;
  return !!a && a.tenantSlug === s.tenantSlug && a.serverSlug === s.serverSlug;
}

function renderServers() {
  const el = $("servers");
  const list = st.servers;
  if (!list) return;
  if (!list.length) {
    el.innerHTML = '<p class="empty-note">No player-enabled servers yet. Server owners must opt in, and the service must finish verifying their client package first.</p>';
    return;
  }
  const out = [];
  for (let i = 0; i < list.length; i++) {
    const s = list[i] || {};
    const bp = s.blueprint || {};
    const c = compatibility(bp);
    const active = isActiveServer(s);
    const label = !c.ok ? (bp.testedGameVersion ? "Needs 7DTD " + bp.testedGameVersion : "Compatibility pending")
      : active ? "Rejoin server" : "Prepare & Join";
    out.push('<div class="row' + (c.ok ? "" : " dim") + '"><div class="row-text"><h3>' + esc(s.name) + "</h3><p>" +
      esc(s.description || "Verified Cindervale server blueprint.") + '</p><div class="pills">' +
      (s.connectAddress ? '<span class="pill">' + esc(s.connectAddress) + "</span>" : "") +
      (bp.name ? '<span class="pill">' + esc(bp.name) + "</span>" : "") +
      '<span class="pill">' + (bp.testedGameVersion ? "7DTD " + esc(bp.testedGameVersion) : "compatibility pending") + "</span>" +
      '<span class="pill">' + esc(bp.clientModCount || 0) + " client mod(s)</span>" +
      '<span class="pill ' + (c.ok ? "ok" : "bad") + '">' + esc(c.label) + "</span>" +
      (active ? '<span class="pill hot">Active now</span>' : "") +
      '</div></div><div class="row-actions"><button type="button" class="' + (c.ok ? "primary" : "") +
      '" data-join="' + i + '"' + (c.ok ? "" : " disabled") + ">" + esc(label) + "</button></div></div>");
  }
  el.innerHTML = out.join("");
  markOperationButton();
}

function serverButton(tenant, server) {
  const list = st.servers || [];
  for (let i = 0; i < list.length; i++) {
    if (list[i] && list[i].tenantSlug === tenant && list[i].serverSlug === server) {
      return $("servers").querySelector('[data-join="' + i + '"]');
    }
  }
  return null;
}

// While an operation runs, the button of its server shows how far it got.
function markOperationButton() {
  const op = st.operation;
  if (!op || op.state !== "running") return;
  const b = serverButton(op.retryTenantSlug, op.retryServerSlug);
  if (!b) return;
  const t = totals(op);
  b.disabled = true;
  b.textContent = t.total > 0 ? t.pct + "% overall" : capacityStage(op.stage) ? "Checking space…" : "Preparing…";
}

// ---- Library --------------------------------------------------------------------------

function installedVersion() {
  const g = st.status && st.status.game;
  return (g && g.gameVersion) || "";
}

function renderFilters() {
  if (!st.filterChosen) st.filter = installedVersion();
  const bps = st.blueprints || [];
  const iv = installedVersion();
  let html = '<span class="filter-label">' + (iv ? "Installed 7DTD " + esc(iv) : "Exact game version") + "</span>";
  for (const v of VERSIONS) {
    const count = v ? bps.filter((b) => b && b.testedGameVersion === v).length : bps.length;
    html += '<button type="button" data-filter="' + esc(v) + '" aria-pressed="' + (st.filter === v) + '">' +
      (v ? esc(v) + (v === "3.3.0" ? " (preliminary)" : "") : "All") + " · " + count + "</button>";
  }
  $("libraryFilters").innerHTML = html;
}

function visibleMixes() {
  const f = st.filter;
  return (st.blueprints || []).filter((b) => b && (!f || b.testedGameVersion === f));
}

function mixEntriesHtml(slug) {
  const entries = st.details.get(slug);
  if (!Array.isArray(entries)) return "";
  if (!entries.length) return '<ul class="sublist"><li>No mod entries reported.</li></ul>';
  return '<ul class="sublist">' + entries.map((e) => "<li><span>" + esc(e.displayName || e.canonicalId) + " · " +
    esc(e.version) + '</span><span class="pill">' + esc(e.side || "side unknown") + "</span></li>").join("") + "</ul>";
}

function modMixes(m) {
  const f = st.filter;
  return (m.blueprints || []).filter((b) => b && (!f || b.testedGameVersion === f));
}

function renderLibrary() {
  renderFilters();
  const el = $("blueprints");
  const mixes = visibleMixes();
  const out = [];
  if (!mixes.length) {
    out.push('<p class="empty-note">' + (st.blueprints && st.blueprints.length
      ? "No verified mod mix for this game version yet. Choose another version above."
      : "Only mod mixes that passed their isolated boot validation are listed here, and none has yet.") + "</p>");
  }
  const all = st.blueprints || [];
  for (const b of mixes) {
    const idx = all.indexOf(b);
    const c = compatibility(b);
    const open = st.openMixes.has(b.slug);
    out.push('<div class="row"><div class="row-text"><h3>' + esc(b.name) + "</h3><p>" +
      esc(b.summary || "Verified Cindervale mod mix.") + '</p><div class="pills"><span class="pill">7DTD ' +
      esc(b.testedGameVersion || "pending") + '</span><span class="pill">' + esc(b.modCount || 0) + " mod(s)</span>" +
      '<span class="pill cyan">' + (b.clientModCount > 0 ? "Player app required" : "Server-only") + "</span>" +
      '<span class="pill ok">Boot verified</span><span class="pill ' + (c.ok ? "ok" : "bad") + '">' + esc(c.label) +
      '</span></div></div><div class="row-actions"><button type="button" data-mix="' + idx + '" aria-expanded="' + open +
      '">' + (open ? "Hide included mods" : "View included mods") + "</button></div>" +
      (open ? mixEntriesHtml(b.slug) : "") + "</div>");
  }
  if (st.libraryMods) {
    const mods = st.libraryMods;
    const rows = [];
    for (let i = 0; i < mods.length; i++) {
      const m = mods[i] || {};
      const mm = modMixes(m);
      if (!mm.length && st.filter) continue;
      const open = st.openMods.has(i);
      rows.push('<div class="row"><div class="row-text"><h3>' + esc(m.displayName || m.canonicalId) + "</h3><p>" +
        esc(m.provider || "Verified catalog source") + (m.version ? " · v" + esc(m.version) : "") + '</p><div class="pills"><span class="pill">' +
        esc(m.side || "side unknown") + '</span><span class="pill cyan">' + mm.length + ' verified mix(es)</span>' +
        '<span class="pill ok">Pinned hash</span></div></div><div class="row-actions"><button type="button" data-mod="' + i +
        '" aria-expanded="' + open + '">' + (open ? "Hide compatible mixes" : "Show compatible mixes") + "</button></div>" +
        (open ? '<ul class="sublist">' + mm.map((b) => "<li><span>" + esc(b.name) + " · 7DTD " + esc(b.testedGameVersion) +
          '</span><span class="pill">' + esc(b.slug) + "</span></li>").join("") + "</ul>" : "") + "</div>");
    }
    out.push('<p class="heading-block">' + rows.length + " pinned mod(s)</p>");
    out.push(rows.join(""));
  } else if (st.libraryError) {
    out.push('<p class="empty-note error">' + esc(st.libraryError) + "</p>");
  } else {
    out.push('<p class="spinner">Loading pinned mods…</p>');
  }
  el.innerHTML = out.join("");
}

async function toggleMix(idx, button) {
  const b = (st.blueprints || [])[idx];
  if (!b) return;
  if (st.openMixes.has(b.slug)) {
    st.openMixes.delete(b.slug);
    renderLibrary();
    return;
  }
  if (!Array.isArray(st.details.get(b.slug))) {
    button.disabled = true;
    button.textContent = "Loading…";
    try {
      const d = await api("/api/blueprints/" + encodeURIComponent(b.slug));
      st.details.set(b.slug, Array.isArray(d.entries) ? d.entries : []);
    } catch (e) {
      notice(errText(e), true);
      button.disabled = false;
      button.textContent = "Try again";
      return;
    }
  }
  st.openMixes.add(b.slug);
  renderLibrary();
  const again = $("blueprints").querySelector('[data-mix="' + idx + '"]');
  if (again) again.focus();
}

// ---- Operation panel -----------------------------------------------------------------

function capacityStage(stage) { return typeof stage === "string" && stage.startsWith("checking_"); }
function totals(op) {
  const overall = op.overallBytesTotal > 0;
  const done = Number(overall ? op.overallBytesDone : op.bytesDone) || 0;
  const total = Number(overall ? op.overallBytesTotal : op.bytesTotal) || 0;
  return { done, total, pct: percentOf(done, total) };
}
function setBar(fill, pct) { fill.style.width = Math.max(0, Math.min(100, pct)) + "%"; }
function setPhases(list, phase, succeeded) {
  const items = list.children;
  for (let i = 0; i < items.length; i++) {
    const done = succeeded || i < phase;
    const active = !succeeded && i === phase;
    items[i].className = done ? "done" : active ? "active" : "";
    if (active) items[i].setAttribute("aria-current", "step"); else items[i].removeAttribute("aria-current");
  }
}
function setText(el, text) { if (el.textContent !== text) el.textContent = text; }

function operationIcon(op) {
  if (op.state === "succeeded") return "✓";
  if (op.state === "failed") return "!";
  if (op.state === "cancelled") return "×";
  if (op.state === "authorization_required") return "NX";
  if (capacityStage(op.stage)) return "◇";
  return { downloading: "↓", verifying: "#", extracting: "▣", activating: "↻", launching: "▶" }[op.stage] || "↯";
}

function renderOperation(op) {
  st.operation = op;
  const panel = $("operation");
  if (!op || !op.state || op.state === "idle") {
    panel.hidden = true;
    st.sample = null;
    st.rate = 0;
    hideProvider();
    return;
  }
  const state = op.state;
  const stage = op.stage || "";
  const t = totals(op);
  // Smoothed transfer rate while downloading.
  if (stage === "downloading" && state === "running") {
    const now = performance.now();
    const s = st.sample;
    if (s && t.done > s.done && now > s.t) {
      const inst = (t.done - s.done) / ((now - s.t) / 1000);
      st.rate = st.rate > 0 ? 0.7 * st.rate + 0.3 * inst : inst;
      st.sample = { done: t.done, t: now };
    } else if (!s) {
      st.sample = { done: t.done, t: now };
    }
  } else {
    st.sample = null;
    st.rate = 0;
  }
  const succeeded = state === "succeeded";
  const stopped = state === "failed" || state === "cancelled";
  const auth = state === "authorization_required";
  const capacity = capacityStage(stage);
  panel.hidden = false;
  panel.classList.toggle("ok", succeeded);
  panel.classList.toggle("bad", stopped);
  setText($("opIcon"), operationIcon(op));
  setText($("opTitle"), op.message || stage || "Preparing verified mods…");

  let detail;
  if (state === "cancelled") detail = "No mods were activated. Verified complete ranges remain cached for the next retry.";
  else if (t.total > 0) {
    detail = formatBytes(t.done) + " of " + formatBytes(t.total) + " overall · " + t.pct + "%";
    if (st.rate > 0 && state === "running") {
      detail += " · " + formatBytes(st.rate) + "/s";
      const left = formatDuration((t.total - t.done) / st.rate);
      if (left) detail += " · about " + left + " left";
    }
  } else if (capacity) detail = "Storage safety check · keeping a 2.0 GiB reserve";
  else if (state === "running") detail = "Working securely in the background.";
  else if (state === "failed") detail = "Preparation stopped safely.";
  else detail = "Preparation complete.";
  setText($("opDetail"), detail);

  const bar = $("opBar");
  let pct;
  if (auth) pct = 12;
  else if (t.total > 0) pct = t.pct;
  else if (succeeded) pct = 100;
  else pct = state === "running" ? 12 : 0;
  setBar($("opBarFill"), pct);
  bar.classList.toggle("indeterminate", state === "running" && !(t.total > 0));
  if (state === "running" && !(t.total > 0)) bar.removeAttribute("aria-valuenow");
  else bar.setAttribute("aria-valuenow", String(pct));

  let label;
  if (state === "cancelled") label = "Partial download saved for resume";
  else if (auth) label = "Verified partial download preserved";
  else if (t.total > 0) label = formatBytes(t.done) + " / " + formatBytes(t.total);
  else if (succeeded) label = "Complete";
  else if (stopped) label = "Stopped safely";
  else if (capacity) label = "Checking available storage…";
  else label = "Calculating size…";
  setText($("opBarLabel"), label);

  let badge;
  if (succeeded) badge = "DONE";
  else if (stopped) badge = "SAFE";
  else if (auth) badge = "ACTION";
  else if (t.total > 0) badge = t.pct + "%";
  else if (capacity) badge = "SPACE";
  else badge = "LIVE";
  setText($("opBadge"), badge);

  // Current item; its block keeps its room while the operation runs.
  const item = $("opItem");
  const showItem = !!op.itemName && !succeeded;
  item.classList.toggle("empty", !showItem);
  item.hidden = !showItem && state !== "running";
  if (showItem) {
    const idx = op.itemIndex || 1;
    const cnt = op.itemCount || 1;
    const ipct = percentOf(op.bytesDone, op.bytesTotal);
    setText($("opItemTitle"), "Mod " + idx + " of " + cnt + " · " + op.itemName);
    setText($("opItemBadge"), stage === "cached" ? "CACHED" : op.bytesTotal > 0 ? ipct + "%" : "WAIT");
    setBar($("opItemFill"), stage === "cached" ? 100 : ipct);
    setText($("opItemDetail"), op.bytesTotal > 0 ? formatBytes(op.bytesDone) + " of " + formatBytes(op.bytesTotal)
      : stage === "cached" ? "Verified local copy — no download needed." : "Waiting for this package size.");
  }

  // The program says which step is reached and whether stopping is still safe.
  setPhases($("opPhases"), op.phase || 0, succeeded);

  const cancel = $("cancelOperation");
  const cancellable = op.cancellable === true;
  cancel.classList.toggle("invisible", !cancellable);
  cancel.disabled = !cancellable;
  if (cancellable && cancel.textContent !== "Stopping…") cancel.textContent = "Cancel safely";
  if (state === "running" && stage === "cancelling") {
    cancel.classList.remove("invisible");
    cancel.disabled = true;
    cancel.textContent = "Stopping…";
  }

  if (auth) showProvider(op); else hideProvider();
  markOperationButton();
}

// ---- Operation polling -------------------------------------------------------------------

// One polling loop at a time: a newer loop makes older ones stop.
function newPoll() {
  st.pollToken += 1;
  st.polling = true;
  return st.pollToken;
}
function endPoll(token) {
  if (token === st.pollToken) st.polling = false;
}

// Follows the operation every `interval` ms until it is no longer running.
async function pollOperation(token, interval) {
  try {
    for (;;) {
      await sleep(interval);
      if (token !== st.pollToken) return;
      let op;
      try {
        op = await api("/api/operation");
      } catch (e) {
        notice("Preparation status: " + errText(e), true);
        return;
      }
      if (token !== st.pollToken) return;
      renderOperation(op);
      if (op.state === "running") continue;
      if (op.state === "succeeded") {
        notice(op.message);
        endPoll(token);
        await fullRefresh();
      } else if (op.state === "authorization_required") {
        notice(op.message);
      } else {
        notice(op.message || "Preparation stopped safely.", true);
        try { renderOperation(await api("/api/operation")); } catch (e) { /* shown above */ }
        renderServers();
      }
      return;
    }
  } finally {
    endPoll(token);
  }
}

// Follows an operation that was already running (for example after a reload).
function watchOperation() {
  if (!st.polling) pollOperation(newPoll(), 1000);
}

async function prepareAndJoin(tenant, server, name) {
  const b = serverButton(tenant, server);
  if (b) {
    b.disabled = true;
    b.textContent = "Starting…";
  }
  notice("Preparing " + name + ". You can watch every download and verification stage here.");
  const token = newPoll();
  try {
    const rec = await api("/api/connect", {
      method: "POST", action: "prepare-and-join",
      body: { tenantSlug: tenant, serverSlug: server, gameDir: $("gameDir").value },
    });
    st.sample = null;
    st.rate = 0;
    renderOperation(rec);
    await pollOperation(token, 750);
  } catch (e) {
    notice(errText(e), true);
  } finally {
    endPoll(token);
    renderServers();
  }
}

async function cancelOperation() {
  const b = $("cancelOperation");
  b.disabled = true;
  b.textContent = "Stopping…";
  try {
    const r = await api("/api/operation/cancel", { method: "POST", action: "cancel-player-operation" });
    if (r.cancelled === false) {
      notice("This operation has already reached the activation step and will finish safely.");
      b.textContent = "Cancel safely";
    }
  } catch (e) {
    notice(errText(e), true);
    b.disabled = false;
    b.textContent = "Cancel safely";
  }
}

// ---- Provider authorization for players -----------------------------------------------

function showProvider(op) {
  st.providerOp = op;
  $("playerProviderAccess").hidden = false;
  const nxm = op.authorizationKind === "nxm";
  $("playerNxmRow").hidden = !nxm;
  $("playerKeyRow").hidden = nxm;
  const link = $("playerNexusPage");
  const href = safeHref(op.authorizationPage);
  link.href = href || "#";
  link.hidden = !href;
}
function hideProvider() {
  st.providerOp = null;
  $("playerProviderAccess").hidden = true;
}

async function resumeAfterAuthorization(op) {
  if (op && op.retryTenantSlug && op.retryServerSlug) {
    await prepareAndJoin(op.retryTenantSlug, op.retryServerSlug, op.retryServerSlug);
  } else {
    notice("Provider access is ready. Choose the server again to resume.");
    await fullRefresh();
  }
}

async function authorizeKey(ev) {
  ev.preventDefault();
  const field = $("playerNexusKey");
  const b = $("playerNexusAuthorize");
  const key = field.value;
  const op = st.providerOp;
  b.disabled = true;
  b.textContent = "Checking with Nexus…";
  try {
    const r = await api("/api/player/nexus/key", { method: "POST", action: "authorize-player-nexus", body: { apiKey: key } });
    field.value = "";
    notice("Nexus access is ready for " + (r.account || "this session") + ". Resuming the verified provider download.");
    await resumeAfterAuthorization(op);
  } catch (e) {
    field.value = "";
    notice(errText(e), true);
  } finally {
    b.disabled = false;
    b.textContent = "Authorize & resume";
  }
}

async function authorizeLink(ev) {
  ev.preventDefault();
  const field = $("playerNexusLink");
  const link = field.value.trim();
  if (!link) return;
  const b = $("playerNexusResume");
  const op = st.providerOp;
  b.disabled = true;
  b.textContent = "Validating link…";
  try {
    await api("/api/player/nexus/nxm", { method: "POST", action: "authorize-player-nxm", body: { nxmUrl: link } });
    field.value = "";
    notice("One-time Nexus authorization accepted locally. Resuming from the last verified range.");
    await resumeAfterAuthorization(op);
  } catch (e) {
    // A one-time link is a credential too: it never stays in the page.
    field.value = "";
    notice(errText(e), true);
  } finally {
    b.disabled = false;
    b.textContent = "Resume verified download";
  }
}

// ---- Refresh ----------------------------------------------------------------------------

async function fullRefresh() {
  const [status, servers, blueprints, op] = await Promise.allSettled([
    api("/api/status"), api("/api/servers"), api("/api/blueprints"), api("/api/operation")]);
  const failures = [];
  if (status.status === "fulfilled") renderStatus(status.value);
  else failures.push(errText(status.reason));
  if (servers.status === "fulfilled") {
    st.servers = Array.isArray(servers.value) ? servers.value : [];
    renderServers();
  } else {
    failures.push(errText(servers.reason));
    if (!st.servers) $("servers").innerHTML = '<p class="empty-note error">Servers could not be loaded: ' + esc(errText(servers.reason)) + "</p>";
    else renderServers();
  }
  if (blueprints.status === "fulfilled") st.blueprints = Array.isArray(blueprints.value) ? blueprints.value : [];
  else failures.push(errText(blueprints.reason));
  renderLibrary();
  if (op.status === "fulfilled") {
    if (!st.polling) renderOperation(op.value);
    if (op.value.state === "running") watchOperation();
  } else failures.push(errText(op.reason));
  if (failures.length) notice(failures.filter((f, i) => failures.indexOf(f) === i).join(" · "), true);
  loadLibraryMods();
}

async function loadLibraryMods() {
  const ticket = Date.now() + Math.random();
  st.libraryTicket = ticket;
  try {
    const mods = await api("/api/library-mods");
    if (st.libraryTicket !== ticket) return;
    st.libraryMods = Array.isArray(mods) ? mods : [];
    st.libraryError = "";
    st.openMods.clear();
  } catch (e) {
    if (st.libraryTicket !== ticket) return;
    st.libraryMods = null;
    st.libraryError = "Verified mod catalog: " + errText(e);
    notice(st.libraryError, true);
  }
  renderLibrary();
}

// ---- Other actions ---------------------------------------------------------------------

async function busy(button, text, work) {
  const old = button.textContent;
  button.disabled = true;
  if (text) button.textContent = text;
  try {
    await work();
  } catch (e) {
    notice(errText(e), true);
  } finally {
    button.disabled = false;
    button.textContent = old;
  }
}

async function saveLocation(ev) {
  ev.preventDefault();
  await busy($("saveGameDir"), "Saving…", async () => {
    await api("/api/config", { method: "PUT", action: "save-game-location", body: { gameDir: $("gameDir").value } });
    notice("Saved game-folder preference.");
    await fullRefresh();
  });
}

async function deactivate() {
  await busy($("deactivateButton"), "Deactivating…", async () => {
    const r = await api("/api/deactivate", { method: "POST", action: "deactivate-managed-mods" });
    notice(r.message);
    await fullRefresh();
  });
}

async function closeLauncher() {
  await busy($("quitButton"), "Closing…", async () => {
    const r = await api("/api/quit", { method: "POST", action: "close-launcher" });
    notice((r.message || "") + " You can close this browser tab.");
  });
}

async function checkRelease() {
  try {
    const r = await api("/api/release");
    const b = $("updateBadge");
    if (r.updateAvailable === true) {
      b.textContent = "UPDATE TO PLAYER " + (r.latestVersion || "") + " ↗";
      b.href = safeHref(r.downloadPage) || "#";
      b.hidden = false;
    } else {
      b.hidden = true;
    }
  } catch (e) {
    /* the badge simply stays hidden */
  }
}

async function lifecyclePoll() {
  const a = st.status && st.status.active;
  if (!a || !a.autoDeactivate || st.polling) return;
  try {
    const op = await api("/api/operation");
    if (st.polling) return;
    if (op.stage !== st.lifecycleStage) {
      st.lifecycleStage = op.stage;
      renderOperation(op);
      if (op.stage === "cleaned") await fullRefresh();
    }
  } catch (e) {
    /* retried on the next tick */
  }
}

// ---- Views -------------------------------------------------------------------------------

const VIEWS = ["servers", "blueprints", "local", "nexus"];
function showView(name) {
  for (const v of VIEWS) {
    const on = v === name;
    $("view-" + v).hidden = !on;
    $("view-" + v).classList.toggle("active", on);
    const tab = $("tab-" + v);
    tab.classList.toggle("active", on);
    tab.setAttribute("aria-selected", String(on));
    tab.tabIndex = on ? 0 : -1;
  }
}

// ---- Owner pairing -----------------------------------------------------------------------

function pairBox(pct, phase, title, detail, mode) {
  const box = $("ownerPair");
  box.classList.toggle("ok", mode === "ok");
  box.classList.toggle("bad", mode === "bad");
  setText($("ownerPairTitle"), title);
  setText($("ownerPairDetail"), detail || "");
  setText($("ownerPairBadge"), mode === "ok" ? "READY" : mode === "bad" ? "SAFE" : pct + "%");
  setBar($("ownerPairFill"), pct);
  setPhases($("ownerPairPhases"), phase, mode === "ok");
}
function pairCode(code) { $("ownerPairCode").textContent = code ? "PAIR " + code : ""; }
function pairDisconnected() {
  st.pair = "disconnected";
  pairBox(0, -1, "Owner account not connected", "Connect once so that indexed files go straight to your Cindervale library.", "off");
  pairCode("");
  const b = $("ownerPairButton");
  b.disabled = false;
  b.textContent = "Connect owner account";
  $("ownerApprovalLink").hidden = true;
}
function pairFailed(title, e) {
  pairBox(0, 0, title, errText(e), "bad");
  const b = $("ownerPairButton");
  b.disabled = false;
  $("ownerApprovalLink").hidden = true;
}

async function startPairing() {
  let win = null;
  try { win = window.open("", "cindervale-owner-approval"); } catch (e) { win = null; }
  st.pairWindow = win;
  const b = $("ownerPairButton");
  b.disabled = true;
  $("ownerApprovalLink").hidden = true;
  pairBox(9, 0, "Opening a private owner connection…", "", "");
  try {
    const r = await api("/api/owner-pair/start", { method: "POST", action: "start-owner-pairing" });
    st.pair = "pending";
    pairBox(48, 1, "Approve this computer in your Cindervale account", "Confirm that the code matches.", "");
    pairCode(r.pairCode);
    const href = safeHref(r.approvalUrl);
    const link = $("ownerApprovalLink");
    link.href = href || "#";
    link.hidden = !href;
    if (win && !win.closed && href) win.location.href = href;
    else if (href) link.focus();
    setTimeout(pollPairing, 900);
  } catch (e) {
    if (win && !win.closed) win.close();
    st.pair = "disconnected";
    pairFailed("Owner connection failed", e);
  }
}

async function pollPairing() {
  try {
    const r = await api("/api/owner-pair/status");
    if (r.state === "approved") {
      st.pair = "approved";
      pairBox(100, 2, "Owner account connected", "Indexed files go straight to your Cindervale library.", "ok");
      pairCode(r.pairCode);
      const b = $("ownerPairButton");
      b.disabled = false;
      b.textContent = "Reconnect owner";
      $("ownerApprovalLink").hidden = true;
      renderFiles();
    } else if (r.state === "pending") {
      st.pair = "pending";
      pairBox(58, 1, "Waiting for owner approval…", "Approve the request in the window that opened.", "");
      pairCode(r.pairCode);
      setTimeout(pollPairing, 1200);
    } else {
      pairDisconnected();
    }
  } catch (e) {
    if (st.pair === "pending") {
      pairBox(66, 1, "Checking for owner approval…", errText(e) + " Retrying automatically.", "");
      setTimeout(pollPairing, 2500);
    } else {
      pairFailed("Owner connection unavailable", e);
    }
  }
}

// ---- Nexus lookup and selection -----------------------------------------------------

const NEXUS_TITLES = ["Connecting to Nexus from this PC…", "Reading project metadata…",
  "Loading current main, update, and optional files…"];
let nexusTimer = 0;
function nexusPanel(pct, phase, title, detail, mode) {
  const p = $("nexusProgress");
  p.hidden = false;
  p.classList.toggle("ok", mode === "ok");
  p.classList.toggle("bad", mode === "bad");
  setText($("nexusProgressTitle"), title);
  setText($("nexusProgressDetail"), detail || "");
  setText($("nexusProgressBadge"), mode === "ok" ? "DONE" : mode === "bad" ? "SAFE" : pct + "%");
  setBar($("nexusProgressFill"), pct);
  setPhases($("nexusPhases"), phase, false);
}
function stopNexusTimer() {
  clearInterval(nexusTimer);
  nexusTimer = 0;
}

async function lookup(ev) {
  ev.preventDefault();
  const b = $("nexusLookup");
  const keyField = $("nexusKey");
  b.disabled = true;
  $("nexusFiles").innerHTML = "";
  $("nexusHandoff").hidden = true;
  $("nexusQuota").textContent = "";
  st.lookup = null;
  st.selectedFileId = 0;
  let pct = 7;
  let phase = 0;
  const tick = () => {
    phase = pct < 25 ? 0 : pct < 48 ? 1 : 2;
    nexusPanel(pct, phase, NEXUS_TITLES[phase], "", "");
  };
  tick();
  stopNexusTimer();
  nexusTimer = setInterval(() => { pct = Math.min(72, pct + 4); tick(); }, 350);
  const body = { apiKey: keyField.value, project: $("nexusProject").value, gameVersion: $("nexusVersion").value, side: $("nexusSide").value };
  try {
    const r = await api("/api/nexus/lookup", { method: "POST", action: "lookup-nexus-metadata", body });
    stopNexusTimer();
    keyField.value = "";
    st.lookup = r;
    nexusPanel(82, 3, "Choose the exact provider file", ((r.project && r.project.title) || "") , "");
    renderFiles();
    let q = "";
    if (r.hourlyRemaining !== undefined && r.hourlyRemaining !== "") q += " · " + r.hourlyRemaining + " this hour";
    if (r.dailyRemaining !== undefined && r.dailyRemaining !== "") q += " · " + r.dailyRemaining + " today";
    $("nexusQuota").textContent = q ? "Provider quota remaining" + q : "";
  } catch (e) {
    stopNexusTimer();
    keyField.value = "";
    nexusPanel(pct, Math.min(phase, 2), "Nexus lookup stopped safely", errText(e), "bad");
  } finally {
    b.disabled = false;
  }
}

function lookupFiles() { return (st.lookup && Array.isArray(st.lookup.files)) ? st.lookup.files : []; }

function renderFiles() {
  const files = lookupFiles();
  const el = $("nexusFiles");
  if (!st.lookup) { el.innerHTML = ""; return; }
  if (!files.length) {
    el.innerHTML = '<p class="empty-note">Nexus lists no files for this project.</p>';
    return;
  }
  const side = (st.lookup.project && st.lookup.project.side) || "";
  const send = st.pair === "approved";
  el.innerHTML = files.map((f, i) => {
    f = f || {};
    const kind = f.isPrimary ? "Primary " + (f.categoryName || "file") : f.categoryName || "Provider file";
    return '<div class="row"><div class="row-text"><h3>' + esc(f.fileName) + "</h3><p>" + esc(kind) + " · v" +
      esc(f.version || "unknown") + " · " + esc(formatBytes(f.sizeBytes)) + " · uploaded " + esc(formatTime(f.publishedAt)) +
      '</p><div class="pills"><span class="pill">7DTD ' + esc((f.gameVersions || []).join(", ")) + '</span><span class="pill">' +
      esc(side) + '</span><span class="pill">' + esc(f.scanStatus || "scan not reported") +
      '</span><span class="pill cyan">Metadata handoff</span></div></div><div class="row-actions"><button type="button" data-send="' + i +
      '">' + (send ? "Index metadata" : "Connect owner to send") + '</button><button type="button" data-json="' + i +
      '">JSON fallback</button></div></div>';
  }).join("");
}

function selectionPayload(file) {
  const l = st.lookup || {};
  const f = Object.assign({}, file);
  delete f.categoryName;
  delete f.isPrimary;
  const record = Object.assign({}, l.project || {}, { files: [f] });
  return { capturedAt: l.capturedAt, sourcePage: l.sourcePage, totalAvailable: 1, records: [record] };
}

function modsPageLink() {
  const origin = safeHref(st.status && st.status.apiUrl);
  return origin ? origin.replace(/\/+$/, "") + "/mods" : "";
}
function handoff(text, withLink) {
  const el = $("nexusHandoff");
  el.hidden = false;
  const href = withLink ? modsPageLink() : "";
  el.innerHTML = esc(text) + (href ? ' <a href="' + esc(href) + '" target="_blank" rel="noopener noreferrer">Open the Cindervale mods page ↗</a>' : "");
}

async function sendSelection(i) {
  const file = lookupFiles()[i];
  if (!file) return;
  if (st.pair !== "approved") { startPairing(); return; }
  $("nexusHandoff").hidden = true;
  let pct = 86;
  const title = () => pct >= 92 ? "Waiting for the service to index the selection…" : "Sending the exact file selection…";
  nexusPanel(pct, 4, title(), "", "");
  stopNexusTimer();
  nexusTimer = setInterval(() => { pct = Math.min(96, pct + 2); nexusPanel(pct, 4, title(), "", ""); }, 420);
  try {
    const r = await api("/api/nexus/import-direct", { method: "POST", action: "import-nexus-catalog", body: selectionPayload(file) });
    stopNexusTimer();
    st.selectedFileId = file.fileId;
    st.archiveFileName = file.fileName || "";
    nexusPanel(100, 4, "Nexus selection indexed", file.fileName, "ok");
    const ready = r.archive && r.archive.ready === true;
    if (ready && /\.(zip|7z|rar)$/i.test(file.fileName || "")) {
      handoff("A one-file, size-bound archive path was created. The archive is fetched on this computer and handed to Cindervale for inspection.", false);
      startArchive(file, "");
    } else {
      handoff(r.archiveError || "The archive is acquired and inspected on the destination host.", true);
    }
  } catch (e) {
    stopNexusTimer();
    // The service refusing the companion's token ends the pairing, whatever
    // its error says.
    if (e.status === 401 || e.status === 403 || /connect|approve|pair|expired|unauthorized/i.test(errText(e))) {
      st.pair = "disconnected";
      pairDisconnected();
      pairBox(0, 0, "Owner connection expired", errText(e), "bad");
      renderFiles();
    }
    nexusPanel(pct, 4, "Direct import stopped safely", errText(e), "bad");
  }
}

function jsonFallback(i) {
  const file = lookupFiles()[i];
  if (!file) return;
  const payload = selectionPayload(file);
  const blob = new Blob([JSON.stringify(payload, null, 2)], { type: "application/json" });
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = "cindervale-nexus-" + ((st.lookup.project && st.lookup.project.projectId) || "") + "-" + file.fileId + ".json";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  nexusPanel(100, 4, "Credential-free fallback created", a.download, "ok");
  handoff("Upload the saved JSON file on the Cindervale mods page to index this exact Nexus file.", true);
}

// ---- Archive transfer ------------------------------------------------------------------

let archiveTimer = 0;
function renderArchive(rec) {
  const panel = $("nexusArchiveProgress");
  if (!rec || rec.state === "idle") { panel.hidden = true; return; }
  const state = rec.state || "running";
  const stage = rec.stage || "authorizing";
  const phase = rec.phase || 0;
  const succeeded = state === "succeeded";
  const stopped = state === "failed" || state === "cancelled";
  const auth = state === "authorization_required";
  const done = Number(rec.bytesDone) || 0;
  const total = Number(rec.bytesTotal) || 0;
  const ratio = total > 0 ? Math.max(0, Math.min(1, done / total)) : 0;
  const span = ARCHIVE_SPANS[phase] || ARCHIVE_SPANS[0];
  const pct = succeeded ? 100 : auth ? 8 : Math.min(99, Math.round(span[0] + ratio * span[1]));
  const moving = stage === "downloading" || stage === "uploading" || stage === "verifying";
  if (moving && stage === st.archiveStage && st.archiveSample) {
    const now = performance.now();
    const s = st.archiveSample;
    if (done > s.done && now > s.t) {
      const inst = (done - s.done) / ((now - s.t) / 1000);
      st.archiveRate = st.archiveRate > 0 ? 0.72 * st.archiveRate + 0.28 * inst : inst;
      st.archiveSample = { done, t: now };
    }
  } else if (moving) {
    st.archiveSample = { done, t: performance.now() };
    st.archiveRate = 0;
  } else {
    st.archiveSample = null;
    st.archiveRate = 0;
  }
  st.archiveStage = stage;
  st.archivePhase = phase;
  panel.hidden = false;
  panel.classList.toggle("ok", succeeded);
  panel.classList.toggle("bad", stopped);
  setText($("archiveTitle"), succeeded ? "Provider archive package-ready" : auth ? "One Nexus approval needed"
    : rec.message || "Working on the provider archive…");
  if (succeeded || auth) setText($("archiveDetail"), rec.message || rec.fileName || "");
  else setText($("archiveDetail"), rec.fileName || st.archiveFileName || "");
  setText($("archiveBadge"), succeeded ? "DONE" : stopped ? "SAFE" : pct + "%");
  setText($("archiveIcon"), succeeded ? "✓" : stopped ? "!" : stage === "downloading" ? "↓" : stage === "uploading" ? "↑"
    : stage === "verifying" ? "#" : "NX");
  setBar($("archiveFill"), pct);
  const labels = { authorizing: "Nexus authorization", authorize: "Nexus authorization", downloading: "Provider download",
    verifying: "Local SHA-256 + archive check", uploading: "Private Cindervale upload", quarantine: "Isolated quarantine",
    ready: "Package ready" };
  setText($("archiveLabel"), labels[stage] || "Provider archive");
  setText($("archiveAmount"), total > 0 ? formatBytes(done) + " / " + formatBytes(total) : auth ? "Waiting for Nexus" : "Starting…");
  setBar($("archiveTransferFill"), stage === "quarantine" ? 100 : Math.round(ratio * 100));
  const rate = st.archiveRate;
  setText($("archiveSpeed"), moving && rate > 0 ? formatBytes(rate) + "/s" : stage === "quarantine" ? "Archive upload secured"
    : auth ? "Local-only one-time link" : "Measuring safely…");
  const left = moving && rate > 0 && total > done ? formatDuration((total - done) / rate) : "";
  setText($("archiveLeft"), left ? "about " + left + " left" : rec.attempt > 1 ? "resume attempt " + rec.attempt : "—");
  setPhases($("archivePhases"), phase, succeeded);
  $("nexusArchiveAuth").hidden = !auth;
  if (auth) {
    const href = safeHref(rec.providerPage);
    $("archiveProviderLink").href = href || "#";
    $("archiveProviderLink").hidden = !href;
  }
  $("archiveCancel").hidden = state !== "running";
}

function archiveFailure(e) {
  renderArchive({ state: "failed", stage: "authorizing", message: errText(e) });
}

async function startArchive(file, nxmUrl) {
  clearTimeout(archiveTimer);
  const projectId = st.lookup && st.lookup.project ? st.lookup.project.projectId : 0;
  $("nexusArchiveLink").value = "";
  try {
    const r = await api("/api/nexus/archive/start", { method: "POST", action: "acquire-nexus-archive",
      body: { projectId, fileId: file.fileId, nxmUrl } });
    renderArchive(r);
    archiveTimer = setTimeout(() => pollArchive(true), 500);
  } catch (e) {
    archiveFailure(e);
  }
}

async function pollArchive(keepGoing) {
  clearTimeout(archiveTimer);
  try {
    const r = await api("/api/nexus/archive/status");
    renderArchive(r);
    if (!keepGoing) return;
    if (r.state === "running") archiveTimer = setTimeout(() => pollArchive(true), 650);
    else if (r.state === "authorization_required") archiveTimer = setTimeout(() => pollArchive(true), 1400);
  } catch (e) {
    if (!keepGoing) { archiveFailure(new Error("Provider archive status: " + errText(e))); return; }
    renderArchive({ state: "running", stage: st.archiveStage || "authorizing", phase: st.archivePhase,
      message: "Checking the local archive worker again… " + errText(e) });
    archiveTimer = setTimeout(() => pollArchive(true), 1800);
  }
}

function continueArchive(ev) {
  ev.preventDefault();
  const field = $("nexusArchiveLink");
  const link = field.value.trim();
  const files = lookupFiles();
  const file = files.find((f) => f && st.selectedFileId && f.fileId === st.selectedFileId) ||
    files.find((f) => f && st.archiveFileName && f.fileName === st.archiveFileName);
  if (!file) {
    archiveFailure(new Error("Inspect and index the exact Nexus file again before continuing."));
    return;
  }
  if (!link) { field.focus(); return; }
  startArchive(file, link);
}

async function registerHandler() {
  const b = $("nexusHandlerButton");
  b.disabled = true;
  try {
    const r = await api("/api/nexus/handler/register", { method: "POST", action: "register-nexus-handler" });
    b.textContent = "Cindervale handler ready ✓";
    setText($("archiveDetail"), (r.message || "") + " Now open Nexus and click Download with Manager.");
  } catch (e) {
    b.textContent = "Paste-link fallback available";
    setText($("archiveDetail"), errText(e));
  } finally {
    b.disabled = false;
  }
}

async function cancelArchive() {
  try {
    await api("/api/nexus/archive/cancel", { method: "POST", action: "cancel-nexus-archive" });
  } catch (e) {
    setText($("archiveDetail"), errText(e));
  }
  clearTimeout(archiveTimer);
  archiveTimer = setTimeout(() => pollArchive(true), 250);
}

// ---- Wiring ----------------------------------------------------------------------------

function wire() {
  $("gameForm").addEventListener("submit", saveLocation);
  $("refreshButton").addEventListener("click", () => busy($("refreshButton"), "Refreshing…", fullRefresh));
  $("deactivateButton").addEventListener("click", deactivate);
  $("quitButton").addEventListener("click", closeLauncher);
  $("cancelOperation").addEventListener("click", cancelOperation);
  $("playerKeyRow").addEventListener("submit", authorizeKey);
  $("playerNxmRow").addEventListener("submit", authorizeLink);
  $("servers").addEventListener("click", (ev) => {
    const b = ev.target.closest("button[data-join]");
    if (!b || b.disabled) return;
    const s = (st.servers || [])[Number(b.dataset.join)];
    if (s) prepareAndJoin(s.tenantSlug, s.serverSlug, s.name || s.serverSlug);
  });
  $("libraryFilters").addEventListener("click", (ev) => {
    const b = ev.target.closest("button[data-filter]");
    if (!b) return;
    st.filter = b.dataset.filter;
    st.filterChosen = true;
    st.openMods.clear();
    renderLibrary();
    const again = $("libraryFilters").querySelector('[aria-pressed="true"]');
    if (again) again.focus();
  });
  $("blueprints").addEventListener("click", (ev) => {
    const mix = ev.target.closest("button[data-mix]");
    if (mix) { toggleMix(Number(mix.dataset.mix), mix); return; }
    const mod = ev.target.closest("button[data-mod]");
    if (mod) {
      const i = Number(mod.dataset.mod);
      if (st.openMods.has(i)) st.openMods.delete(i); else st.openMods.add(i);
      renderLibrary();
      const again = $("blueprints").querySelector('[data-mod="' + i + '"]');
      if (again) again.focus();
    }
  });
  const tabs = $("tabs");
  tabs.addEventListener("click", (ev) => {
    const b = ev.target.closest("button[data-view]");
    if (b) showView(b.dataset.view);
  });
  tabs.addEventListener("keydown", (ev) => {
    if (ev.key !== "ArrowRight" && ev.key !== "ArrowLeft") return;
    const cur = VIEWS.findIndex((v) => $("tab-" + v).classList.contains("active"));
    const next = VIEWS[(cur + (ev.key === "ArrowRight" ? 1 : VIEWS.length - 1)) % VIEWS.length];
    showView(next);
    $("tab-" + next).focus();
    ev.preventDefault();
  });
  $("ownerPairButton").addEventListener("click", startPairing);
  $("nexusForm").addEventListener("submit", lookup);
  $("nexusFiles").addEventListener("click", (ev) => {
    const s = ev.target.closest("button[data-send]");
    if (s) { sendSelection(Number(s.dataset.send)); return; }
    const j = ev.target.closest("button[data-json]");
    if (j) jsonFallback(Number(j.dataset.json));
  });
  $("archiveLinkForm").addEventListener("submit", continueArchive);
  $("nexusHandlerButton").addEventListener("click", registerHandler);
  $("archiveCancel").addEventListener("click", cancelArchive);
}

function start() {
  wire();
  checkRelease();
  setInterval(checkRelease, 30 * 60 * 1000);
  const view = new URLSearchParams(location.search).get("view");
  if (VIEWS.includes(view)) showView(view);
  pollPairing();
  pollArchive(false);
  fullRefresh().catch((e) => notice(errText(e), true));
  setInterval(lifecyclePoll, 3000);
}

// Exposed for the page benchmark and the browser tests.
window.cindervale = { renderOperation, formatBytes, formatDuration, formatTime, esc };
start();
})();
