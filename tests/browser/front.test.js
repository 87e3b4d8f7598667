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
const { startRelay } = require("../support/relay");
const { startSite } = require("../support/site_server");

const hostBinary = process.env.OSTREL_HOST_BINARY;
const siteDir = process.env.OSTREL_SITE_DIR;
const artifacts = process.env.OSTREL_ARTIFACTS || path.join(os.tmpdir(), "ostrel-browser-artifacts");
// The same front over HTTPS, with the host's own self-signed certificate:
// over HTTP/1.1 (the host speaks nothing else), or over HTTP/2, which
// Chromium asks for by ALPN.
const http2 = process.env.OSTREL_FRONT_HTTP2 === "1";
const tls = process.env.OSTREL_FRONT_TLS === "1" || http2;
const protocol = http2 ? "h2" : "http/1.1";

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

// A real PNG, RGB with one filter byte per row. The default is a small 6x4
// gradient; `noise` fills the pixels from a fixed pseudo-random sequence and
// `level` 0 stores them uncompressed, for an image of a chosen size.
function makePng({ width = 6, height = 4, noise = false, level = 6 } = {}) {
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
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; header[9] = 2; // 8 bits, RGB
  const stride = 1 + width * 3;
  const rows = Buffer.alloc(stride * height);
  let seed = 12345;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = y * stride + 1 + x * 3;
      if (noise) {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        rows[at] = seed >>> 24; rows[at + 1] = (seed >>> 16) & 0xff; rows[at + 2] = (seed >>> 8) & 0xff;
      } else {
        rows[at] = x * 40; rows[at + 1] = y * 60; rows[at + 2] = 200;
      }
    }
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header), chunk("IDAT", zlib.deflateSync(rows, { level })), chunk("IEND", Buffer.alloc(0))]);
}

let server, context, page, scratch;

test.before(async () => {
  assert.ok(hostBinary && siteDir, "OSTREL_HOST_BINARY and OSTREL_SITE_DIR must be set");
  fs.mkdirSync(artifacts, { recursive: true });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-browser-"));
  server = await startSite({ hostBinary, siteDir, tls, extraArgs: tls && !http2 ? ["--http2", "off"] : [] });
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
  assert.equal(await page.evaluate(() => performance.getEntriesByType("navigation")[0].nextHopProtocol), protocol);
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
  assert.equal(await page.textContent("#uploadResult"),
    "Stored gradient.png (" + png.length + " bytes) in session folder " + session + ".");

  const stored = fs.readFileSync(path.join(server.site, "MobileLog", session, "gradient.png"));
  assert.ok(stored.equals(png), "the stored file differs from the picked one");

  // The page then shows the image as the server serves it back.
  await page.waitForFunction(() => {
    const img = document.getElementById("uploadPreview");
    return !img.hidden && img.complete && img.naturalWidth === 6;
  });
  await page.screenshot({ path: path.join(artifacts, "root-page-upload.png"), fullPage: true });
});

// Upload bandwidth for the page, in bytes per second (-1: none), so that a
// large upload lasts long enough to be watched and cancelled.
async function throttleUploads(bytesPerSecond) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await emulateNetwork(cdp, bytesPerSecond);
  return cdp;
}

// offline: no network at all, as DevTools' network emulation has it.
function emulateNetwork(cdp, bytesPerSecond, offline = false) {
  return cdp.send("Network.emulateNetworkConditions",
    { offline, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
}

// What the server keeps of unfinished uploads, by file name.
const partialUploads = (site) => fs.readdirSync(path.join(site, "PartialUploads")).filter((n) => n.endsWith(".part"));

// Picks `file` for `session` on the root page and starts the upload. The page
// records, in order, what its progress line and its reply said meanwhile.
async function startUpload(baseUrl, session, file) {
  await page.goto(baseUrl);
  await page.evaluate(() => {
    window.seen = [];
    const note = (kind, element) => new MutationObserver(() => {
      if (element.textContent) window.seen.push({ kind, text: element.textContent });
    }).observe(element, { childList: true, characterData: true, subtree: true });
    note("progress", document.getElementById("uploadProgressText"));
    note("reply", document.getElementById("uploadResult"));
  });
  await page.fill("#sessionInput", session);
  await page.setInputFiles("#imageInput", file);
  await page.click("#uploadButton");
}

const uploadEnded = () => page.waitForFunction(() => !document.getElementById("uploadButton").disabled, null,
  { timeout: 120000 });

// Makes a session folder in the site and writes the image to pick.
function prepareUpload(site, name, png) {
  const session = name + "-" + process.pid;
  const folder = path.join(site, "MobileLog", session);
  fs.mkdirSync(folder);
  const picked = path.join(scratch, name + ".png");
  fs.writeFileSync(picked, png);
  return { session, folder, picked };
}

test("a 20 MB image shows its progress while it goes and arrives whole", async () => {
  const png = makePng({ width: 2000, height: 3333, noise: true, level: 0 });
  assert.ok(png.length > 20000000, "the image is " + png.length + " bytes");
  const { session, folder, picked } = prepareUpload(server.site, "large", png);
  const cdp = await throttleUploads(8 * 1024 * 1024);
  try {
    await startUpload(server.baseUrl, session, picked);
    await uploadEnded();
  } finally {
    await throttleUploads(-1);
    await cdp.detach();
  }
  assert.equal(await page.textContent("#uploadResult"),
    "Stored large.png (" + png.length + " bytes) in session folder " + session + ".");
  assert.ok(fs.readFileSync(path.join(folder, "large.png")).equals(png), "the stored file differs from the picked one");

  const seen = await page.evaluate(() => window.seen);
  const stored = seen.findIndex((s) => s.kind === "reply" && s.text.startsWith("Stored"));
  const partial = seen.slice(0, stored).filter((s) => s.kind === "progress" && /\((\d|[1-9]\d)%\)$/.test(s.text) &&
    !/^0\.0 MB/.test(s.text));
  assert.ok(stored > 0 && partial.length > 0, "no progress before completion: " + JSON.stringify(seen.slice(-5)));
  assert.match(partial[0].text, /^\d+\.\d MB of 2\d\.\d MB sent \(\d+%\)$/);
  assert.match(await page.textContent("#uploadProgressText"), /of (2\d\.\d) MB sent \(100%\)$/);

  await page.waitForFunction(() => {
    const img = document.getElementById("uploadPreview");
    return !img.hidden && img.complete && img.naturalWidth === 2000;
  }, null, { timeout: 60000 });
  await page.screenshot({ path: path.join(artifacts, "root-page-large-upload.png") });
});

test("a cancelled upload leaves no file behind", async () => {
  const png = makePng({ width: 1000, height: 2000, noise: true, level: 0 });
  const { session, folder, picked } = prepareUpload(server.site, "cancelled", png);
  // Slow enough that the cancel comes long before the last byte, also on a
  // loaded machine (the image is about 6 MB).
  const cdp = await throttleUploads(256 * 1024);
  try {
    await startUpload(server.baseUrl, session, picked);
    await page.waitForFunction(() => document.getElementById("uploadProgress").value >= 1, null,
      { timeout: 60000 });
    await page.screenshot({ path: path.join(artifacts, "root-page-upload-progress.png") });
    await page.click("#cancelButton");
    await uploadEnded();
  } finally {
    await throttleUploads(-1);
    await cdp.detach();
  }
  assert.equal(await page.textContent("#uploadResult"), "Upload cancelled. The server keeps nothing of it.");
  assert.equal(await page.isHidden("#cancelButton"), true);
  // The page has waited for the server to terminate the upload.
  assert.deepEqual(partialUploads(server.site), []);
  assert.deepEqual(fs.readdirSync(folder), []);
});

test("an upload whose network goes away goes on by itself when it is back", async () => {
  const png = makePng({ width: 1000, height: 2000, noise: true, level: 0 });
  const { session, folder, picked } = prepareUpload(server.site, "offline", png);
  // The page comes through a relay, which drops its connections when the
  // network goes: DevTools' offline mode alone lets a request under way
  // finish, unthrottled.
  const relay = await startRelay({ port: new URL(server.baseUrl).port });
  const viaRelay = new URL(server.baseUrl);
  viaRelay.port = String(relay.port);
  const cdp = await throttleUploads(512 * 1024);
  const patches = []; // where each PATCH began, as the browser sent it
  cdp.on("Network.requestWillBeSent", ({ request }) => {
    if (request.method === "PATCH") patches.push(Number(request.headers["Upload-Offset"]));
  });
  try {
    await startUpload(viaRelay.href, session, picked);
    await page.waitForFunction(() => document.getElementById("uploadProgress").value >= 10, null,
      { timeout: 60000 });
    relay.goDown();
    await emulateNetwork(cdp, 512 * 1024, true);
    await page.waitForFunction(() => /network is gone/.test(document.getElementById("uploadResult").textContent),
      null, { timeout: 60000 });
    await page.screenshot({ path: path.join(artifacts, "root-page-upload-offline.png") });
    // What arrived before the network went is kept.
    const stored = () => partialUploads(server.site).reduce(
      (sum, name) => sum + fs.statSync(path.join(server.site, "PartialUploads", name)).size, 0);
    for (let i = 0; i < 600 && stored() === 0; i++)
      await new Promise((resolve) => setTimeout(resolve, 50));
    assert.ok(stored() > 0, "nothing of the upload was kept");
    relay.comeUp();
    await emulateNetwork(cdp, -1);
    await uploadEnded();
  } finally {
    await emulateNetwork(cdp, -1);
    await cdp.detach();
    await relay.close();
  }
  assert.equal(await page.textContent("#uploadResult"),
    "Stored offline.png (" + png.length + " bytes) in session folder " + session + ".");
  assert.ok(fs.readFileSync(path.join(folder, "offline.png")).equals(png), "the stored file differs from the picked one");
  // It went on from what the server had, not from the start.
  assert.equal(patches[0], 0);
  assert.ok(patches.length >= 2 && patches[patches.length - 1] > 0, JSON.stringify(patches));
});

test("each failed upload gets a message that says what went wrong", async () => {
  const png = makePng();
  const taken = prepareUpload(server.site, "taken", png);
  // A folder where the file should go: the file cannot be written.
  fs.mkdirSync(path.join(taken.folder, "taken.png"));
  const cases = [
    { session: "no-such-folder", picked: taken.picked,
      message: /^There is no session folder no-such-folder on the server\. It must exist before an upload\.$/ },
    { session: taken.session, picked: taken.picked,
      message: /^The server could not write the file: Cannot create file ".*taken\.png"\./ },
  ];
  for (const c of cases) {
    await startUpload(server.baseUrl, c.session, c.picked);
    await uploadEnded();
    assert.match(await page.textContent("#uploadResult"), c.message);
    assert.equal(await page.getAttribute("#uploadResult", "class"), "error");
  }
});

test("an upload over the server's limit, or cut off by the network, says so", async () => {
  const small = await startSite({ hostBinary, siteDir, extraArgs: ["--extension-setting", "tus-max-size=100000"] });
  try {
    const big = prepareUpload(small.site, "big", makePng({ width: 200, height: 200, noise: true, level: 0 }));
    await startUpload(small.baseUrl, big.session, big.picked);
    await uploadEnded();
    assert.equal(await page.textContent("#uploadResult"),
      "The image is too large for the server to take (at most 0.1 MB).");
  } finally {
    await small.stop();
  }

  const doomed = await startSite({ hostBinary, siteDir });
  const cdp = await throttleUploads(512 * 1024);
  try {
    const cut = prepareUpload(doomed.site, "cut", makePng({ width: 1000, height: 1000, noise: true, level: 0 }));
    await startUpload(doomed.baseUrl, cut.session, cut.picked);
    await page.waitForFunction(() => document.getElementById("uploadProgress").value >= 1, null,
      { timeout: 60000 });
    doomed.kill();
    await uploadEnded();
    assert.equal(await page.textContent("#uploadResult"),
      "The connection to the server failed. Check the network and try again.");
  } finally {
    await throttleUploads(-1);
    await cdp.detach();
    await doomed.stop();
  }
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

test("both pages name an icon that the browser loads as an image", async () => {
  for (const pagePath of ["", "ServerFunctionInvoker"]) {
    await page.goto(server.baseUrl + pagePath);
    const size = await page.evaluate(async () => {
      const image = new Image();
      image.src = document.querySelector("link[rel=icon]").href;
      await image.decode();
      return [image.naturalWidth, image.naturalHeight];
    });
    assert.deepEqual(size, [32, 32], pagePath || "root page");
  }
});
