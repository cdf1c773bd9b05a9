// A tiny static server for the built front end, with the launcher's
// content security policy, so the page runs here as it runs in the shell.
// Usage: node e2e/server.js <dist dir> <port>
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

const dist = path.resolve(process.argv[2] ?? "dist");
const port = Number(process.argv[3] ?? 41731);

const POLICY =
  "default-src 'self'; img-src 'self' asset: https://asset.localhost data:; style-src 'self' 'unsafe-inline'";
const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".webp": "image/webp",
  ".ttf": "font/ttf",
  ".txt": "text/plain; charset=utf-8",
  ".md": "text/markdown; charset=utf-8",
};

const hashSource = (bytes) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;

// The shell allows the main script file and each page's own inline scripts
// by hash; nothing else inline may run.
async function policyFor(html) {
  const hashes = [];
  for (const m of html.matchAll(/<script type="module"[^>]*src="([^"]+)"/g)) {
    hashes.push(hashSource(await readFile(path.join(dist, m[1]))));
  }
  for (const m of html.matchAll(/<script>([\s\S]*?)<\/script>/g)) hashes.push(hashSource(m[1]));
  return `${POLICY}; script-src 'self' ${hashes.join(" ")}`;
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://localhost");
  let key = decodeURIComponent(url.pathname);
  if (key === "/") key = "/index.html";
  const file = path.join(dist, key);
  if (!file.startsWith(dist + path.sep)) {
    res.writeHead(404).end();
    return;
  }
  let body;
  try {
    body = await readFile(file);
  } catch {
    res.writeHead(404).end();
    return;
  }
  const ext = path.extname(file);
  const headers = { "content-type": TYPES[ext] ?? "application/octet-stream", "cache-control": "no-store" };
  if (ext === ".html") headers["content-security-policy"] = await policyFor(body.toString("utf8"));
  res.writeHead(200, headers).end(body);
});

server.listen(port, "127.0.0.1", () => console.log(`serving ${dist} on http://127.0.0.1:${port}/`));
