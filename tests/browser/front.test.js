// The browser front in real headless Chromium against a running ostrel-host:
// the root page reverses a text and uploads an image, the invoker page runs
// EchoString. Screenshots of each page are kept as artefacts.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const zlib = require("node:zlib");
const { chromium } = require("playwright-core");
const { startSite } = require("./site_server");

const hostBinary = process.env.OSTREL_HOST_BINARY;
const siteDir = process.env.OSTREL_SITE_DIR;
const artifacts = process.env.OSTREL_ARTIFACTS || path.join(os.tmpdir(), "ostrel-browser-artifacts");
// The same front over HTTPS, with the host's own self-signed certificate.
const tls = process.env.OSTREL_FRONT_TLS === "1";

function findChromium() {
  if (process.env.OSTREL_CHROMIUM) return process.env.OSTREL_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (ignored) { /* next */ }
    }
  }
  throw new Error("chromium not found on PATH; set OSTREL_CHROMIUM");
}

// A small real PNG: a 6x4 gradient, RGB, one filter byte per row.
function makePng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const width = 6, height = 4;
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; header[9] = 2; // 8 bits, RGB
  const rows = [];
  for (let y = 0; y < height; y++) {
    rows.push(0);
    for (let x = 0; x < width; x++) rows.push(x * 40, y * 60, 200);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header), chunk("IDAT", zlib.deflateSync(Buffer.from(rows))), chunk("IEND", Buffer.alloc(0))]);
}

let server, context, page, scratch;

test.before(async () => {
  assert.ok(hostBinary && siteDir, "OSTREL_HOST_BINARY and OSTREL_SITE_DIR must be set");
  fs.mkdirSync(artifacts, { recursive: true });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-browser-"));
  server = await startSite({ hostBinary, siteDir, tls });
  assert.equal(new URL(server.baseUrl).protocol, tls ? "https:" : "http:");
  const asRoot = typeof process.getuid === "function" && process.getuid() === 0;
  context = await chromium.launchPersistentContext(path.join(scratch, "profile"), {
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: !asRoot, // Chromium will not start as root with its sandbox
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--no-first-run", "--disable-quic"],
    viewport: { width: 900, height: 900 },
    ignoreHTTPSErrors: tls,
  });
  page = context.pages()[0] || await context.newPage();
});

test.after(async () => {
  if (context) await context.close();
  if (server) await server.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test("the root page reverses a text through the server", async () => {
  const response = await page.goto(server.baseUrl);
  assert.equal(response.status(), 200);
  assert.equal(await page.evaluate(() => window.isSecureContext && location.protocol === "https:"), tls);
  await page.fill("#reverseInput", "Hello, Ostrel!");
  await page.click("#reverseForm button");
  await page.waitForFunction(() => document.getElementById("reverseResult").textContent !== "..." &&
    document.getElementById("reverseResult").textContent !== "");
  assert.equal(await page.textContent("#reverseResult"), "!lertsO ,olleH");
  await page.screenshot({ path: path.join(artifacts, "root-page.png"), fullPage: true });
});

test("an image picked on the root page arrives byte-exact in its session folder", async () => {
  const session = "browser-" + process.pid;
  fs.mkdirSync(path.join(server.site, "MobileLog", session));
  const png = makePng();
  const picked = path.join(scratch, "gradient.png");
  fs.writeFileSync(picked, png);

  await page.goto(server.baseUrl);
  await page.fill("#sessionInput", session);
  await page.setInputFiles("#imageInput", picked);
  await page.click("#uploadButton");
  await page.waitForFunction(() => !document.getElementById("uploadButton").disabled);
  assert.equal(await page.textContent("#uploadResult"), "{\"result\":\"success\"}");

  const stored = fs.readFileSync(path.join(server.site, "MobileLog", session, "gradient.png"));
  assert.ok(stored.equals(png), "the stored file differs from the picked one");

  // The page then shows the image as the server serves it back.
  await page.waitForFunction(() => {
    const img = document.getElementById("uploadPreview");
    return !img.hidden && img.complete && img.naturalWidth === 6;
  });
  await page.screenshot({ path: path.join(artifacts, "root-page-upload.png"), fullPage: true });
});

test("the invoker page lists the methods and runs EchoString", async () => {
  const response = await page.goto(server.baseUrl + "ServerFunctionInvoker");
  assert.equal(response.status(), 200);
  await page.waitForFunction(() => !document.getElementById("methodSelect").disabled);
  const methods = await page.$$eval("#methodSelect option", (options) => options.map((o) => o.value));
  for (const method of ["TOstrelHelper.EchoString", "TOstrelHelper.ReverseString",
                        "TOstrelHelper.updateUploadImage", "DSAdmin.GetServerMethods"]) {
    assert.ok(methods.includes(method), method + " is not listed: " + methods.join(", "));
  }
  await page.selectOption("#methodSelect", "TOstrelHelper.EchoString");
  await page.fill("#argument0", "caf\u00e9 a/b");
  await page.click("#runButton");
  await page.waitForFunction(() => /"result"/.test(document.getElementById("replyOutput").textContent));
  assert.deepEqual(JSON.parse(await page.textContent("#replyOutput")), { result: ["caf\u00e9 a/b"] });
  await page.screenshot({ path: path.join(artifacts, "invoker-page.png"), fullPage: true });
});
