"use strict";
// Shows the state of the player operation and offers to close the launcher.
async function refresh() {
  const answer = await fetch("/api/operation");
  const op = await answer.json();
  document.getElementById("operation").textContent = op.message;
}
document.getElementById("quit").addEventListener("click", async () => {
  const answer = await fetch("/api/quit", { method: "POST", headers: { "X-Cindervale-Action": "close-launcher" } });
  const body = await answer.json();
  document.getElementById("operation").textContent = body.message || body.error;
});
refresh().catch(() => {});
setInterval(() => refresh().catch(() => {}), 750);
